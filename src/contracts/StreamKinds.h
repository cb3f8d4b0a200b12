// The stream kinds and how a stream's name decides its kind and its default
// delivery: the one statement of the rule, read by the agent and by the
// tools that tell a user what a stream will do.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace veltro::streams {

// The kinds each agent supports, in the order it lists them to its peer.
inline constexpr std::array<std::string_view, 6> kKinds = {"Basic", "Generic", "GenericUnReliable",
                                                           "LogCollection", "Media", "StringCipher"};
// The kinds whose streams keep only the newest messages by default: a
// message that no reader takes in time gives way to a newer one.
inline constexpr std::array<std::string_view, 2> kNewestKinds = {"Media", "GenericUnReliable"};
// The characters at the end of a name that no kind is looked for in.
inline constexpr std::size_t kNameSuffixLength = 10;

// A stream's base name, the name without its last 10 characters: the stream
// belongs to every kind whose name occurs in it.
inline std::string_view baseName(std::string_view name) {
    return name.size() < kNameSuffixLength ? name : name.substr(0, name.size() - kNameSuffixLength);
}

inline bool isOfKind(std::string_view name, std::string_view kind) { return baseName(name).find(kind) != std::string_view::npos; }

// The kinds of `name`, joined by ", "; empty when it belongs to none.
inline std::string kindsOf(std::string_view name) {
    std::string kinds;
    for (std::string_view kind : kKinds) {
        if (!isOfKind(name, kind)) continue;
        if (!kinds.empty()) kinds += ", ";
        kinds += kind;
    }
    return kinds;
}

// Whether a stream of this name keeps every message until a reader takes it
// (true), or only the newest (false), until a client asks otherwise.
inline bool keepsAllByDefault(std::string_view name) {
    for (std::string_view kind : kNewestKinds) {
        if (isOfKind(name, kind)) return false;
    }
    return true;
}

}  // namespace veltro::streams
