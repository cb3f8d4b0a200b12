// The messages veltro-client's write takes from its input: the whole input,
// its lines, or slices of a size; what cannot be a message is refused with
// the reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/veltro-client/MessageSource.h"

using veltro::tool::MessageSource;

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so fclose never sees the null of a
// failed tmpfile.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// A temporary file holding `bytes`, read from its start.
std::unique_ptr<FILE, FileCloser> inputOf(const std::string& bytes) {
    // tmpfile opens in binary update mode, so "\n" stays one byte on Windows too and the expected
    // lengths hold. It returns null on failure, which the callers' ASSERT_TRUE catches.
    std::unique_ptr<FILE, FileCloser> file(std::tmpfile());
    if (file && !bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    // Writing leaves the position at the end; without the rewind a reader would find no input.
    if (file) std::rewind(file.get());
    return file;
}

// `lines` picks line mode; otherwise `slice` 0 means the whole input and any other value the slice
// size in bytes.
struct Case {
    const char* what;
    std::string input;
    bool lines;
    uint32_t slice;
    std::vector<std::string> messages;
    uint64_t skippedEmptyLines;
    std::string problem;  // a part of it; empty: none
};

}  // namespace

TEST(MessageSource, SplitsTheInputAsAsked) {
    // In "a\n\nbb\n\n\nccc" one empty line follows a and two follow bb, so 3 are skipped, and ccc
    // counts without a final newline. Only empty lines give no message and no problem, unlike an
    // empty whole input. Seven bytes in slices of 3 give 3, 3 and 1; six give no empty slice at
    // the end.
    const std::vector<Case> cases = {
        {"whole", "one\ntwo\n", false, 0, {"one\ntwo\n"}, 0, ""},
        {"whole, empty", "", false, 0, {}, 0, "the input is empty"},
        {"lines", "a\n\nbb\n\n\nccc", true, 0, {"a", "bb", "ccc"}, 3, ""},
        {"lines, only empty ones", "\n\n", true, 0, {}, 2, ""},
        {"slices", "abcdefg", false, 3, {"abc", "def", "g"}, 0, ""},
        {"slices, exact", "abcdef", false, 3, {"abc", "def"}, 0, ""},
    };
    for (const Case& c : cases) {
        auto file = inputOf(c.input);
        ASSERT_TRUE(file);
        MessageSource source(file.get(), c.lines, c.slice);
        std::vector<std::string> messages;
        // next() returns false both at the end and on a refusal, so problem() is checked
        // afterwards to tell them apart.
        for (std::string message; source.next(message);) messages.push_back(message);
        EXPECT_EQ(messages, c.messages) << c.what;
        EXPECT_EQ(source.skippedEmptyLines(), c.skippedEmptyLines) << c.what;
        // find("") matches any text, so a case that expects no problem needs the exact comparison.
        if (c.problem.empty()) {
            EXPECT_EQ(source.problem(), "") << c.what;
        } else {
            EXPECT_NE(source.problem().find(c.problem), std::string::npos) << c.what << ": " << source.problem();
        }
    }
}

TEST(MessageSource, RefusesAWholeInputOrALineLongerThanTheLargestMessage) {
    // One byte over the limit and without a newline, so both modes meet the same length.
    const std::string tooLong(veltro::client::kMaxMessageSize + 1u, 'x');
    for (const bool lines : {false, true}) {
        auto file = inputOf(tooLong);
        ASSERT_TRUE(file);
        MessageSource source(file.get(), lines, 0);
        std::string message;
        EXPECT_FALSE(source.next(message)) << lines;
        EXPECT_NE(source.problem().find("longer than the largest message"), std::string::npos) << source.problem();
    }
    // Exactly the largest message is one message.
    auto file = inputOf(std::string(veltro::client::kMaxMessageSize, 'y'));
    ASSERT_TRUE(file);
    MessageSource source(file.get(), false, 0);
    std::string message;
    EXPECT_TRUE(source.next(message));
    EXPECT_EQ(message.size(), veltro::client::kMaxMessageSize);
    EXPECT_FALSE(source.next(message));
    EXPECT_EQ(source.problem(), "");
}
