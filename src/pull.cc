#include "src/pull.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>

#include "common/json_reader.h"
#include "common/lossy_utf8.h"
#include "src/model_server.h"
#include "src/resolver.h"

namespace qm {
namespace {

// Reads lines through a fixed buffer; a line longer than the buffer is still
// returned whole.
class LineReader {
 public:
  enum class Read { kLine, kEnd, kError };

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed and one carriage return before it;
  // a last line without a line feed counts. A read error drops the line read
  // so far.
  Read next(std::string* line) {
    line->clear();
    for (;;) {
      if (pos_ == len_) {
        if (eof_) return line->empty() ? Read::kEnd : Read::kLine;
        const ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0) {
          if (errno == EINTR) continue;
          line->clear();
          return Read::kError;
        }
        if (n == 0) {
          eof_ = true;
          continue;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const std::string_view avail(buf_ + pos_, len_ - pos_);
      const size_t nl = avail.find('\n');
      if (nl == std::string_view::npos) {
        line->append(avail);
        pos_ = len_;
        continue;
      }
      line->append(avail.substr(0, nl));
      pos_ += nl + 1;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return Read::kLine;
    }
  }

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// Consecutive failed reads after which the output counts as ended.
constexpr int kMaxReadErrors = 16;

// A non-negative integer written without fraction or exponent that fits in
// 64 bits, else 0.
uint64_t count_member(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

// The progress event of one output line, or nothing when the line is not
// exactly one JSON value.
std::optional<Json> progress_of(const std::string& model, const std::string& line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  // The parser would skip a byte-order mark; it is not JSON white space.
  if (line.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  // Only the outermost members are needed: deeper values are read past.
  const auto read = read_bounded_json(line, 1);
  if (!read) return std::nullopt;
  const Json& value = read->value;
  std::string status;
  uint64_t completed = 0, total = 0;
  if (value.is_object()) {
    if (auto it = value.find("status"); it != value.end() && it->is_string()) status = it->get<std::string>();
    completed = count_member(value, "completed");
    total = count_member(value, "total");
  }
  return Json{{"model", model}, {"status", std::move(status)}, {"completed", completed}, {"total", total}};
}

}  // namespace

void pull_progress_reader(AppHandle app, Child child, UniqueFd out, std::string model) {
  {
    LineReader reader(out.get());
    std::string line;
    int errors = 0;
    for (;;) {
      const LineReader::Read r = reader.next(&line);
      if (r == LineReader::Read::kEnd) break;
      if (r == LineReader::Read::kError) {
        if (++errors >= kMaxReadErrors) break;
        continue;
      }
      errors = 0;
      if (auto event = progress_of(model, line)) (void)app.emit("ollama_pull_progress", *event);
    }
  }
  out.reset();
  (void)child.wait();
  (void)app.emit("ollama_pull_done", Json(model));
  child.release();
}

CommandResult ollama_pull(const AppHandle& app, const std::string& model) {
  QM_ASSIGN_OR_RETURN(auto program, resolve_sidecar_path("ollama"));
  SpawnOptions options;
  options.env = ollama_child_env(app);
  options.out = Stdio::kPipe;
  options.err = Stdio::kNull;
  auto spawned = spawn_process(program, {"pull", model}, options);
  if (!spawned.ok()) return Err("failed to spawn ollama pull: " + spawned.error());
  Child child = std::move(spawned).value();
  UniqueFd out = child.take_stdout();
  if (!out.valid()) {
    child.release();
    return Err("no stdout");
  }
  // What the reader thread takes over once it runs; while its start may
  // still fail, the child stays reachable here.
  struct ReaderJob {
    AppHandle app;
    Child child;
    UniqueFd out;
    std::string model;
  };
  ReaderJob* const job = new ReaderJob{app, std::move(child), std::move(out), model};
  Status started = app.spawn_thread([job] {
    std::unique_ptr<ReaderJob> own(job);
    pull_progress_reader(std::move(own->app), std::move(own->child), std::move(own->out), std::move(own->model));
  });
  if (!started.ok()) {
    // Nobody would read the pull: it is killed and reaped here, without a
    // thread, and the task ends as failed (no answer; the program goes on).
    std::unique_ptr<ReaderJob> own(job);
    (void)own->child.kill();
    (void)own->child.wait();
    throw std::system_error(started.code(), std::generic_category());
  }
  return Json(nullptr);
}

}  // namespace qm
