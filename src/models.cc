/*
 * Lists and deletes models by running the ollama program to completion. run_ollama resolves the
 * program and passes the environment from ollama_child_env. ollama_list parses standard output as
 * a table, and ollama_delete answers a failure with its trimmed error output.
 */
#include "src/models.h"

#include <string_view>

#include "common/lossy_utf8.h"
#include "common/process.h"
#include "common/unicode_space.h"
#include "src/model_server.h"
#include "src/resolver.h"

namespace qm {
namespace {

// Runs the Ollama program with `args` to completion.
Result<ProcessOutput> run_ollama(const AppHandle& app, const std::vector<std::string>& args) {
  QM_ASSIGN_OR_RETURN(auto program, resolve_sidecar_path("ollama"));
  // A resolution failure returns the resolver's error before the models setting is read.
  return run_process(program, args, ollama_child_env(app));
}

// One ModelEntry per table line after the header.
Json parse_model_table(std::string_view text) {
  Json models = Json::array();
  // The first line is skipped whatever it holds, so output without a header loses its first line.
  bool header = true;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (header) {
      header = false;
      continue;
    }
    // A carriage return before the line feed is White_Space: the split drops it.
    const auto fields = split_unicode_white_space(line);
    // Lines with fewer than three fields are skipped, blank ones included.
    if (fields.size() < 3) continue;
    std::string size(fields[2]);
    // A size printed as a number and a unit takes two fields, which are joined by one space: "4.7"
    // and "GB" give "4.7 GB". Any further fields are ignored.
    if (fields.size() >= 4) size.append(1, ' ').append(fields[3]);
    models.push_back(Json{{"name", std::string(fields[0])}, {"size", std::move(size)}});
  }
  return models;
}

}  // namespace

CommandResult ollama_list(const AppHandle& app) {
  QM_ASSIGN_OR_RETURN(auto run, run_ollama(app, {"list"}));
  // A non-zero exit is not an error; the answer is an empty list.
  if (!run.status.success()) return Json::array();
  return parse_model_table(lossy_utf8(run.out));
}

CommandResult ollama_delete(const AppHandle& app, const std::string& model) {
  QM_ASSIGN_OR_RETURN(auto run, run_ollama(app, {"rm", model}));
  if (run.status.success()) return Json(nullptr);
  return Err(std::string(trim_unicode(lossy_utf8(run.err))));
}

}  // namespace qm
