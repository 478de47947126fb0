// Reading a `.env` file into the process environment, only when asked to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Where assignments go and where substitutions look first. The process
// environment in production; a map in tests of the grammar.
class DotenvTarget {
public:
    virtual ~DotenvTarget() = default;
    // The variable's value when it is set and is valid UTF-8.
    virtual std::optional<std::string> get(const std::string& name) const = 0;
    virtual void set(const std::string& name, const std::string& value) = 0;
};

// The real process environment. A value the system cannot hold (one with a
// NUL byte, or one setenv refuses) is silently not set.
class ProcessEnvironment final : public DotenvTarget {
public:
    std::optional<std::string> get(const std::string& name) const override;
    void set(const std::string& name, const std::string& value) override;
};

// Applies the assignments of a `.env` text in order; each one sets its variable
// only when `target` does not hold it yet. Returns false at the first invalid
// line (or invalid UTF-8), with the assignments before it kept.
bool apply_dotenv_text(std::string_view content, DotenvTarget& target);

// The first ".env" entry that exists and is not a directory, from the current
// directory up to the root; nothing when the search finds none or stops on an error.
std::optional<std::filesystem::path> find_dotenv_upwards();

// Loads `path` (no search), or without one the file `find_dotenv_upwards` finds,
// into `target`. True only when a file was found and read to its end with every
// line accepted.
bool load_dotenv_file(const std::optional<std::string>& path, DotenvTarget& target);
bool load_dotenv_file(const std::optional<std::string>& path);  // into the process environment

}  // namespace kestrune
