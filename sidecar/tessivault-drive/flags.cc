/*
 * Implements FlagSet. Each definition puts its value in a deque slot, hands the caller that slot's
 * address, and records a Flag in a map ordered by name. parse walks the arguments, writes through
 * those slots and keeps the unparsed tail. print_usage renders the map, which is why the list
 * comes out sorted.
 */
#include "sidecar/tessivault-drive/flags.h"

#include <ostream>

#include "sidecar/tessivault-drive/web/status_line.h"

namespace tessivault {

// Matching is exact: "yes" or "TrUe" return false and leave *value as it was.
bool parse_bool_text(const std::string& text, bool* value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    // Comma expression: stores the value, then returns true.
    if (text == t) return *value = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return *value = false, true;
  }
  return false;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

bool* FlagSet::bool_flag(const std::string& name, bool def, const std::string& usage) {
  // Defining a name twice replaces its map entry, while the earlier slot stays alive in the deque.
  bool* slot = &bools_.emplace_back(def);
  flags_[name] = Flag{name, usage, true, slot, nullptr, def ? "true" : ""};
  return slot;
}

std::string* FlagSet::string(const std::string& name, const std::string& def, const std::string& usage) {
  std::string* slot = &strings_.emplace_back(def);
  // A non-empty default is shown through quote_text; the list test shows it inside double quotes.
  flags_[name] = Flag{name, usage, false, nullptr, slot, def.empty() ? "" : quote_text(def)};
  return slot;
}

void FlagSet::print_usage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    // A one-letter flag without a type keeps its text on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : f.usage) {
      line += c;
      // Every newline in the usage text gets the same indent, so continuation lines line up.
      if (c == '\n') line += "    \t";
    }
    if (!f.def_text.empty()) line += " (default " + f.def_text + ")";
    out << line << "\n";
  }
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  // Every refusal writes its message, then the full list, and returns kError.
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    print_usage(err);
    return Outcome::kError;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any argument not starting with '-' ends parsing and stays in the rest.
    if (s.size() < 2 || s[0] != '-') break;  // not a flag: parsing ends here
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Refuses "---token" (the name starts with '-') and "-=x" (the name starts with '=').
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // The name splits at its first '=', so "--token=T=x" sets token to "T=x" and "-token=" sets it
    // empty.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are special only when they are not defined; the arguments after them are never
      // read.
      if (name == "help" || name == "h") {
        print_usage(err);
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (!has_value) {
        *f.b = true;
      } else if (!parse_bool_text(value, f.b)) {
        return fail("invalid boolean value " + quote_text(value) + " for -" + name + ": parse error");
      }
    } else {
      // The next argument is taken as it is, even one starting with '-'.
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return fail("flag needs an argument: -" + name);
      *f.s = value;
    }
  }
  // i points past the last flag, and past "--" when that ended the flags.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace tessivault
