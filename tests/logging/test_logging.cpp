// The logging library's stand-in: what reaches the log file of whatever a
// line holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using namespace veltro::test;

namespace {

Nyx::nyxlogger::Logger* logger() { return NyxLogger_getLogger("VirtualChannel"); }

// The file `index` places behind the current log file `path`.
std::string rotatedName(const std::string& path, unsigned index) {
#ifdef _WIN32
    const std::size_t dot = path.rfind('.');  // spdlog's naming: VirtualChannel.1.log
    return path.substr(0, dot) + "." + std::to_string(index) + path.substr(dot);
#else
    return path + "." + std::to_string(index);
#endif
}

// Points the log at `path` with the rotation set in the environment, and
// at a log file of its own when it goes, so that `path` is let go.
class RotatedLog {
public:
    RotatedLog(const std::string& path, const std::string& maxBytes, const std::string& files)
        : previous_(VirtualChannelLogger_getInstance()->path()) {
        setEnvironment("VELTRO_LOG_MAX_BYTES", maxBytes);
        setEnvironment("VELTRO_LOG_FILES", files);
        ::testing::internal::CaptureStderr();
        opened_ = VirtualChannelLogger_init(path);
        stderr_ = ::testing::internal::GetCapturedStderr();
    }
    ~RotatedLog() {
        unsetEnvironment("VELTRO_LOG_MAX_BYTES");
        unsetEnvironment("VELTRO_LOG_FILES");
        VirtualChannelLogger_init(previous_);
    }
    RotatedLog(const RotatedLog&) = delete;
    RotatedLog& operator=(const RotatedLog&) = delete;
    bool opened() const { return opened_; }
    const std::string& stderrText() const { return stderr_; }

private:
    const LogCapture own_;  // a log file of its own to come back to
    const std::string previous_;
    bool opened_ = false;
    std::string stderr_;
};

// The lines of `text`, each checked to be whole, without their line ends.
std::vector<std::string> wholeLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "a line is cut: " << text.substr(start);
        if (end == std::string::npos) break;
        const std::size_t cut = end > start && text[end - 1] == '\r' ? end - 1 : end;  // Windows ends lines with \r\n
        lines.push_back(text.substr(start, cut - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

// Text of the peer or of a client (a stream name, an INFO field) can end no
// log line and forge none: every control character is written escaped, in
// the file and to the observers alike.
TEST(LogText, ControlCharactersAreEscapedSoThatNoLineCanBeForged) {
    struct EscapeCase {
        std::string text;
        std::string logged;
    };
    const EscapeCase cases[] = {
        {"plain C:\\logs\\ text, \xC3\xA9t\xC3\xA9", "plain C:\\logs\\ text, \xC3\xA9t\xC3\xA9"},
        {"name\n2026-12-16 00:00:00.000 [info] forged", "name\\n2026-12-16 00:00:00.000 [info] forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("nul\0bell\a", 9) + "\x1b[31mred\x7f", "nul\\x00bell\\x07\\x1B[31mred\\x7F"},
        {"next line\xC2\x85" "c1\xC2\x9F" "kept\xC2\xA0", "next line\\u0085c1\\u009Fkept\xC2\xA0"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9" "dash\xE2\x80\x94", "line\\u2028para\\u2029dash\xE2\x80\x94"},
        {"cut \xC2", "cut \xC2"},
        {"cut \xE2\x80", "cut \xE2\x80"},
        // The only special byte of the whole line, at its start and at its end.
        {"\x1b", "\\x1B"},
        {"\n", "\\n"},
        {"\xC2\x85", "\\u0085"},
        {"\xE2\x80\xA8", "\\u2028"},
        {"last\x7f", "last\\x7F"},
    };
    LogCapture log;
    // Each text is a whole line of its own: no prefix holds the first byte.
    for (const EscapeCase& c : cases) NYX_LOG(logger(), Nyx::nyxlogger::LOG_INFO, c.text);

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    const std::string file = readFile(VirtualChannelLogger_getInstance()->path());
    std::size_t fileLines = 0;
    for (char ch : file) fileLines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(fileLines, std::size(cases)) << file;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(lines[i].message, cases[i].logged) << i;
        const std::string wanted = " - " + cases[i].logged;
        const std::size_t at = file.find(wanted);
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_TRUE(file[at + wanted.size()] == '\n' || file[at + wanted.size()] == '\r') << i;  // the line ends there
    }
}

// The log file rotates by size: the newest lines are kept in order across
// the files, oldest file first, none is split between files or lost short of
// the file count, and no file grows past the size unless one line alone is
// longer.
TEST(LogRotation, KeepsTheNewestLinesWholeWithinTheBudget) {
    struct RotationCase {
        const char* maxBytes;
        const char* files;
        int lines;
        std::size_t padding;     // characters added to every line
        unsigned filesAfter;     // files that exist afterwards
        bool earliestKept;       // line 0 is still in the files
    };
    const RotationCase cases[] = {
        {"4096", "5", 10, 100, 1, true},   // fits, no rotation
        {"1024", "5", 6, 300, 3, true},    // two lines a file, nothing dropped yet
        {"1024", "3", 60, 300, 3, false},  // the oldest files dropped
        {"1024", "1", 60, 300, 1, false},  // one file: begun anew
        {"1024", "2", 3, 2000, 2, false},  // each line longer than the size
    };
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(std::string(c.maxBytes) + " bytes, " + c.files + " files, " + std::to_string(c.lines) + " lines");
        TempDir dir;
        const std::string path = dir.file("VirtualChannel.log");
        {
            RotatedLog log(path, c.maxBytes, c.files);
            ASSERT_TRUE(log.opened());
            EXPECT_EQ(log.stderrText(), "");
            const std::string padding(c.padding, 'p');
            for (int i = 0; i < c.lines; ++i) {
                NYX_LOG(logger(), Nyx::nyxlogger::LOG_INFO, "line " << 1000 + i << " " << padding << " end");
            }
        }
        std::vector<std::string> names;
        for (unsigned index = c.filesAfter; index-- > 1;) names.push_back(rotatedName(path, index));
        names.push_back(path);
        EXPECT_FALSE(std::filesystem::exists(rotatedName(path, c.filesAfter)));
        std::vector<int> numbers;
        for (const std::string& name : names) {
            ASSERT_TRUE(std::filesystem::exists(name)) << name;
            const std::string text = readFile(name);
            const std::vector<std::string> lines = wholeLines(text);
            if (lines.size() > 1) {
                EXPECT_LE(text.size(), std::stoul(c.maxBytes)) << name;
            }
            for (const std::string& line : lines) {
                const std::size_t at = line.find(" - line ");
                ASSERT_NE(at, std::string::npos) << line;
                EXPECT_EQ(line.substr(line.size() - c.padding - 4), std::string(c.padding, 'p') + " end");
                numbers.push_back(std::stoi(line.substr(at + 8, 4)) - 1000);
            }
        }
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.back(), c.lines - 1);
        EXPECT_EQ(numbers.front() == 0, c.earliestKept) << numbers.front();
        for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << i;
    }
}

// However much is logged after them, the first lines (the start-up) stay in
// the log: every file that rotation begins begins with them. POSIX: on
// Windows spdlog's own sink rotates.
TEST(LogRotation, EveryFileBeginsWithTheStartUpLines) {
#ifdef _WIN32
    GTEST_SKIP() << "spdlog's rotating sink does not repeat the start-up lines";
#endif
    TempDir dir;
    const std::string path = dir.file("VirtualChannel.log");
    {
        RotatedLog log(path, "16384", "2");
        ASSERT_TRUE(log.opened());
        for (int i = 0; i < 3; ++i) NYX_LOG(logger(), Nyx::nyxlogger::LOG_INFO, "start-up " << i);
        // A flood: 100 files' worth of lines longer than the start-up's room.
        const std::string padding(3000, 'f');
        for (int i = 0; i < 500; ++i) NYX_LOG(logger(), Nyx::nyxlogger::LOG_INFO, "flood " << i << " " << padding);
    }
    for (const std::string& name : {rotatedName(path, 1), path}) {
        const std::vector<std::string> lines = wholeLines(readFile(name));
        ASSERT_GE(lines.size(), 4u) << name;
        for (int i = 0; i < 3; ++i) EXPECT_NE(lines[i].find(" - start-up " + std::to_string(i)), std::string::npos) << name;
        EXPECT_NE(lines[3].find(" - flood "), std::string::npos) << name;
        EXPECT_LE(readFile(name).size(), 16384u) << name;
    }
    EXPECT_NE(readFile(path).find(" - flood 499 "), std::string::npos);
}

// A size or count that is not a whole number in range is refused with a
// line on standard error, and the default (10 MiB, 5 files) is used.
TEST(LogRotation, RefusesSettingsOutOfRange) {
    struct SettingCase {
        const char* maxBytes;
        const char* files;
        std::string refusal;
    };
    const std::string bytesRange = " refused: not a whole number from 1024 to 1073741824; 10485760 is used\n";
    const std::string filesRange = " refused: not a whole number from 1 to 100; 5 is used\n";
    const SettingCase cases[] = {
        {"1023", "5", "VELTRO_LOG_MAX_BYTES=1023" + bytesRange},
        {"1073741825", "5", "VELTRO_LOG_MAX_BYTES=1073741825" + bytesRange},
        {"10k", "5", "VELTRO_LOG_MAX_BYTES=10k" + bytesRange},
        {"-2048", "5", "VELTRO_LOG_MAX_BYTES=-2048" + bytesRange},
        {"1024", "0", "VELTRO_LOG_FILES=0" + filesRange},
        {"1024", "101", "VELTRO_LOG_FILES=101" + filesRange},
        {"1024", " 3", "VELTRO_LOG_FILES= 3" + filesRange},
        {"1024", "3\n", "VELTRO_LOG_FILES=3\\n" + filesRange},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.refusal);
        TempDir dir;
        const std::string path = dir.file("VirtualChannel.log");
        RotatedLog log(path, c.maxBytes, c.files);
        EXPECT_TRUE(log.opened());
        EXPECT_EQ(log.stderrText(), c.refusal);
    }
}
