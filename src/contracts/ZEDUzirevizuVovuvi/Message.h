// INFO messages: a list of text fields, built by MessageBuilder and taken
// apart by MessageParser. Both sides (the agent and its client processes) use
// this layout.
//
// Layout: each field is written as its length in bytes (decimal ASCII digits,
// no sign, no leading zeros but for "0"), a ':', the field's bytes unchanged,
// and a ','. The message is the fields back to back, nothing before or after:
// the fields "CreateStream", "Media 1" and "65536" travel as
//     12:CreateStream,7:Media 1,5:65536,
// A field may hold any bytes (blanks, ',', ':', non-ASCII, NUL); the length
// makes the layout unambiguous.
#pragma once

#include <string>
#include <vector>

namespace ZEDUzirevizuVovuvi {

class MessageBuilder {
public:
    MessageBuilder& append(const std::string& field);
    // All fields appended so far, as one message.
    const std::string& msg() const { return message_; }

private:
    std::string message_;
};

class MessageParser {
public:
    // The fields of `message` in order. A message that does not follow the
    // layout (a bad length, a missing ':' or ',', bytes after the last field)
    // gives no fields at all.
    static std::vector<std::string> parseMsg(const std::string& message);
};

}  // namespace ZEDUzirevizuVovuvi
