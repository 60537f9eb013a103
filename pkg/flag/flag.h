// Command-line options in the single/double-hyphen syntax: -name, --name, -name=value,
// -name value (text options take the next argument even when it begins with a hyphen),
// boolean spellings 1 t T TRUE true True / 0 f F FALSE false False, the last of a
// repeated option wins (list options collect every value), parsing stops at the first
// non-option argument, a lone "-", or after "--".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillpost::flag {

enum class ParseOutcome {
    Ok,         // options parsed; Args() holds the rest
    Help,       // -h, -help or --help (not a defined option): usage was printed
    BadSyntax,  // a parse error: message and usage were printed
};

class FlagSet {
public:
    // `program` is the program path as received (argv[0]); it names the usage text. A
    // process started without an argument vector has none, and its usage says "Usage:".
    explicit FlagSet(std::optional<std::string> program);

    void Bool(bool* target, std::string name, bool def, std::string usage);
    void String(std::string* target, std::string name, std::string def, std::string usage);
    // A repeatable text option: every occurrence appends its value.
    void StringList(std::vector<std::string>* target, std::string name, std::string usage);
    void Int(int* target, std::string name, int def, std::string usage);

    // Called on parse errors and help requests. Defaults to "Usage of <program>:\n"
    // followed by PrintDefaults(), on standard error.
    std::function<void()> Usage;
    // The option listing, alphabetical, on standard error.
    void PrintDefaults() const;
    const std::string& Program() const;

    // Parses without ending the process (messages and usage still go to standard error).
    ParseOutcome TryParse(const std::vector<std::string>& args);
    // Parses and ends the process on a parse error (status 2) or a help request (status 0).
    void Parse(const std::vector<std::string>& args);
    // The arguments left after parsing stopped.
    const std::vector<std::string>& Args() const;

private:
    struct option;
    std::string program_;
    bool named_;
    std::vector<option*> options_;  // owned; registration order
    std::vector<std::string> rest_;

public:
    ~FlagSet();
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;
};

}  // namespace quillpost::flag
