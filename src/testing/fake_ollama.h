// Testing: a stand-in for the Ollama program, placed beside the (stand-in)
// executable where the program resolver finds it. It behaves as the real
// program does towards us, driven by files in its control folder:
//   serve  appends "<argc>|<args>|<OLLAMA_MODELS or <unset>>" to serve.log,
//          then runs on (sleeps) unless serve.exit exists, when it ends at once;
//   list   prints list.out and exits with list.status (default 0);
//   rm     writes "<argc>|<model>" to rm.args, prints rm.out and rm.err (on
//          the error output) and exits with rm.status (default 0);
//   pull   prints pull-<model>.out line by line (pausing between lines for a
//          model whose name begins with "slow"), and noise on its error output.
// Every run writes the OLLAMA_MODELS it saw to env.<subcommand>.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "src/testing/sandbox.h"

namespace qm::testing {

class FakeOllama {
 public:
  explicit FakeOllama(const Sandbox& box) : dir_(box.root() / "fake-ollama") {
    std::filesystem::create_directories(dir_);
    box.write_program("ollama", script(dir_.string()));
  }

  const std::filesystem::path& dir() const { return dir_; }

  // Writes control file `name`.
  void put(const std::string& name, const std::string& bytes) const { ::qm::testing::write_file(dir_ / name, bytes); }
  void drop(const std::string& name) const { std::filesystem::remove(dir_ / name); }
  // A file the program wrote, or nothing.
  std::optional<std::string> get(const std::string& name) const { return ::qm::testing::read_file(dir_ / name); }

 private:
  static std::string script(const std::string& dir) {
    return "d='" + dir + "'\n" + R"SH(printf '%s' "${OLLAMA_MODELS-<unset>}" > "$d/env.$1"
case "$1" in
  serve)
    printf '%s|%s|%s\n' "$#" "$*" "${OLLAMA_MODELS-<unset>}" >> "$d/serve.log"
    [ -e "$d/serve.exit" ] && exit 0
    exec sleep 300 ;;
  list)
    cat "$d/list.out" 2>/dev/null
    exit "$(cat "$d/list.status" 2>/dev/null || echo 0)" ;;
  rm)
    printf '%s|%s' "$#" "$2" > "$d/rm.args"
    cat "$d/rm.out" 2>/dev/null
    cat "$d/rm.err" >&2 2>/dev/null
    exit "$(cat "$d/rm.status" 2>/dev/null || echo 0)" ;;
  pull)
    echo "pulling noise on the error output" >&2
    f="$d/pull-$2.out"
    case "$2" in
      slow*) while IFS= read -r l; do printf '%s\n' "$l"; sleep 0.05; done < "$f" ;;
      *) cat "$f" 2>/dev/null ;;
    esac ;;
esac
)SH";
  }

  std::filesystem::path dir_;
};

}  // namespace qm::testing
