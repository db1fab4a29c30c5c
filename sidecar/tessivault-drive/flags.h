// A small command-line flag parser in the conventional single-dash style:
// "-name" or "--name", a text flag's value as the next argument or after "=",
// a boolean flag set by its name alone or given "=true"/"=false". Parsing
// stops at the first argument that is not a flag, and after "--".
#pragma once

#include <deque>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace tessivault {

class FlagSet {
 public:
  // `program` names the program in the usage header.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a boolean flag. The returned pointer stays valid for the life of
  // the set and holds the default until `parse` sets it.
  bool* bool_flag(const std::string& name, bool def, const std::string& usage);
  // Defines a text flag; same contract as `bool_flag`.
  std::string* string(const std::string& name, const std::string& def, const std::string& usage);

  enum class Outcome {
    kOk,     // all flags read; args() holds what follows them
    kHelp,   // "-h" or "-help" given (and not defined): the list was written
    kError,  // the error line and the list were written
  };

  // Parses `args` (without the program name). Help and error output go to `err`.
  Outcome parse(const std::vector<std::string>& args, std::ostream& err);

  // The arguments left after the flags (the first non-flag and everything after it).
  const std::vector<std::string>& args() const { return rest_; }

  // Writes "Usage of <program>:" and every flag, sorted by name, with its
  // usage text and any default other than false or empty.
  void print_usage(std::ostream& out) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool is_bool = false;
    bool* b = nullptr;
    std::string* s = nullptr;
    std::string def_text;  // the default as written in the list; empty: none shown
  };

  std::string program_;
  std::deque<bool> bools_;          // deque: element addresses never move
  std::deque<std::string> strings_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// Reads a boolean value: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
// False when `text` is none of them.
bool parse_bool_text(const std::string& text, bool* value);

}  // namespace tessivault
