/*
 * Registers typed options that point at caller-owned variables, then parses an argument vector
 * into them. Each Bool, String, StringList or Int call stores the default in its target at once
 * and appends an owned option record. TryParse walks the arguments left to right, matching names
 * against those records, converting values with parseBool or parseInt, and stopping at the first
 * non-option, leaving the remainder in rest_. Errors and help requests print a message and call
 * Usage, which PrintDefaults serves by default; Parse turns the outcome into a process exit.
 */
#include "flag.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "log/quote.h"

namespace quillpost::flag {

namespace {

// Selects both how a value is converted in TryParse and which type word PrintDefaults shows after
// the name.
enum class kind { boolean, text, list, integer };

void writeErr(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// Only these twelve exact spellings are accepted; "yes", "on" or "TRUE " with a space give
// nullopt, which TryParse reports as a parse error.
std::optional<bool> parseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
        return false;
    return std::nullopt;
}

// Whole numbers as written in source code: an optional sign, then decimal, or 0x/0o/0b
// prefixed, or a leading 0 for octal; underscores may separate digits after a prefix.
// Returns the error text on failure.
std::optional<std::string> parseInt(std::string_view v, int* out) {
    std::string_view s = v;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // A bare sign such as "-" or "+" is rejected here, before any prefix is looked at.
    if (s.empty()) return "parse error";
    int base = 10;
    bool prefixed = false;
    // A lone "0" stays decimal because the size check fails; "017" is octal 15, while "0x" with
    // nothing after it leaves s empty and fails below.
    if (s.size() > 1 && s[0] == '0') {
        // OR-ing 0x20 folds an upper-case letter to lower case, so "0X1F" and "0x1f" both select
        // base 16.
        char c = static_cast<char>(s[1] | 0x20);
        if (c == 'x')
            base = 16, s.remove_prefix(2), prefixed = true;
        else if (c == 'o')
            base = 8, s.remove_prefix(2), prefixed = true;
        else if (c == 'b')
            base = 2, s.remove_prefix(2), prefixed = true;
        else
            base = 8, s.remove_prefix(1), prefixed = true;
    }
    if (s.empty()) return "parse error";
    long long acc = 0;
    bool range = false;
    bool prevUnderscore = false;
    for (char c : s) {
        if (c == '_') {
            // Underscores are allowed only after a prefix, never two in a row, and never at the
            // end, which the check after the loop catches: "0x_ff" is accepted, "1_000" is not.
            if (!prefixed || prevUnderscore) return "parse error";
            prevUnderscore = true;
            continue;
        }
        prevUnderscore = false;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
            d = (c | 0x20) - 'a' + 10;
        else
            return "parse error";
        if (d >= base) return "parse error";
        // Once the magnitude exceeds INT_MAX+1 the loop stops accumulating, so long long cannot
        // overflow, but later characters are still checked for syntax.
        if (!range) {
            acc = acc * base + d;
            // INT_MAX+1 is still allowed so that "-2147483648" yields INT_MIN; "2147483648" is
            // rejected by the check after the loop.
            if (acc > static_cast<long long>(INT_MAX) + 1) range = true;
        }
    }
    if (prevUnderscore) return "parse error";
    if (neg) acc = -acc;
    if (range || acc > INT_MAX || acc < INT_MIN) return "value out of range";
    *out = static_cast<int>(acc);
    return std::nullopt;
}

}  // namespace

// The record behind each registered option; target is cast back according to k, so k and the
// pointer's real type must always match.
struct FlagSet::option {
    std::string name;
    std::string usage;
    kind k;
    void* target;
    std::string defText;  // the default as printed; empty for none
};

FlagSet::FlagSet(std::optional<std::string> program)
    : program_(program.value_or("")), named_(program.has_value()) {
    // The lambda captures this, which is why the class is neither copyable nor assignable; a
    // program built without an argv[0] gets the bare "Usage:" heading.
    Usage = [this] {
        if (!named_)
            writeErr("Usage:\n");
        else
            writeErr("Usage of " + program_ + ":\n");
        PrintDefaults();
    };
}

FlagSet::~FlagSet() {
    for (option* o : options_) delete o;
}

// The default is written into the target at registration, so a flag that is never given still
// leaves a defined value; only a true default is printed.
void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
    *target = def;
    options_.push_back(
        new option{std::move(name), std::move(usage), kind::boolean, target, def ? "true" : ""});
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
    // The quoted form is taken before def is moved into the target; an empty default prints no
    // "(default ...)" part.
    std::string shown = def.empty() ? "" : log::Quote(def);
    *target = std::move(def);
    options_.push_back(
        new option{std::move(name), std::move(usage), kind::text, target, std::move(shown)});
}

void FlagSet::StringList(std::vector<std::string>* target, std::string name, std::string usage) {
    // A list starts empty and has no default; each occurrence on the command line appends one
    // value.
    target->clear();
    options_.push_back(new option{std::move(name), std::move(usage), kind::list, target, ""});
}

void FlagSet::Int(int* target, std::string name, int def, std::string usage) {
    *target = def;
    // A zero default is treated as "none" and not printed, like false and empty text.
    options_.push_back(new option{std::move(name), std::move(usage), kind::integer, target,
                                  def == 0 ? "" : std::to_string(def)});
}

const std::string& FlagSet::Program() const {
    return program_;
}
const std::vector<std::string>& FlagSet::Args() const {
    return rest_;
}

void FlagSet::PrintDefaults() const {
    // Sorts a copy of the pointers, so options_ keeps registration order, which TryParse does not
    // depend on.
    std::vector<const option*> sorted(options_.begin(), options_.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const option* a, const option* b) { return a->name < b->name; });
    std::string out;
    for (const option* o : sorted) {
        std::string line = "  -" + o->name;
        switch (o->k) {
            case kind::boolean:
                break;
            case kind::text:
                line += " string";
                break;
            case kind::list:
                line += " value";
                break;
            case kind::integer:
                line += " int";
                break;
        }
        // A one-letter boolean fits its usage on the same line.
        if (line.size() <= 4)
            line += "\t";
        else
            line += "\n    \t";
        // Each newline inside the usage text is followed by the same indent, so multi-line usage
        // stays aligned.
        for (char c : o->usage) {
            line += c;
            if (c == '\n') line += "    \t";
        }
        if (!o->defText.empty()) line += " (default " + o->defText + ")";
        line += '\n';
        out += line;
    }
    writeErr(out);
}

ParseOutcome FlagSet::TryParse(const std::vector<std::string>& args) {
    rest_.clear();
    auto fail = [this](const std::string& msg) {
        writeErr(msg + "\n");
        if (Usage) Usage();
        return ParseOutcome::BadSyntax;
    };
    size_t i = 0;
    while (i < args.size()) {
        const std::string& s = args[i];
        // A lone "-", an empty argument or any word not starting with a hyphen ends option parsing
        // without being consumed.
        if (s.size() < 2 || s[0] != '-') break;
        size_t minuses = 1;
        if (s[1] == '-') {
            minuses = 2;
            if (s.size() == 2) {  // "--" ends the options
                ++i;
                break;
            }
        }
        std::string name = s.substr(minuses);
        // Rejects "---x", "-=x" and "--=x", where the name would be empty or start with '-' or
        // '='.
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
        ++i;
        bool hasValue = false;
        std::string value;
        // The search starts at 1 because name[0] is already known not to be '='; "-n=" gives an
        // empty but present value.
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        auto it = std::find_if(options_.begin(), options_.end(),
                               [&](const option* o) { return o->name == name; });
        if (it == options_.end()) {
            // help and h are recognized only when no option of that name is registered, so a
            // program may define its own -h.
            if (name == "help" || name == "h") {
                if (Usage) Usage();
                return ParseOutcome::Help;
            }
            return fail("flag provided but not defined: -" + name);
        }
        option* o = *it;
        // A boolean never takes the next argument: "-v false" sets true and leaves "false" as a
        // non-option that stops parsing; only "-v=false" sets false.
        if (o->k == kind::boolean) {
            bool v = true;
            if (hasValue) {
                auto b = parseBool(value);
                if (!b)
                    return fail("invalid boolean value " + log::Quote(value) + " for -" + name +
                                ": parse error");
                v = *b;
            }
            *static_cast<bool*>(o->target) = v;
            continue;
        }
        // A non-boolean takes the next argument even when it starts with a hyphen, so "-name -x"
        // sets name to "-x".
        if (!hasValue && i < args.size()) {
            value = args[i++];
            hasValue = true;
        }
        if (!hasValue) return fail("flag needs an argument: -" + name);
        switch (o->k) {
            case kind::text:
                *static_cast<std::string*>(o->target) = value;
                break;
            case kind::list:
                static_cast<std::vector<std::string>*>(o->target)->push_back(value);
                break;
            case kind::integer: {
                int n = 0;
                if (auto err = parseInt(value, &n))
                    return fail("invalid value " + log::Quote(value) + " for flag -" + name + ": " +
                                *err);
                *static_cast<int*>(o->target) = n;
                break;
            }
            case kind::boolean:
                break;
        }
    }
    // i points just past "--" or at the first non-option, so everything after it is left for
    // Args().
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return ParseOutcome::Ok;
}

// Ends the process with status 0 after help and 2 after a syntax error; only Ok returns to the
// caller.
void FlagSet::Parse(const std::vector<std::string>& args) {
    switch (TryParse(args)) {
        case ParseOutcome::Ok:
            return;
        case ParseOutcome::Help:
            std::exit(0);
        case ParseOutcome::BadSyntax:
            std::exit(2);
    }
}

}  // namespace quillpost::flag
