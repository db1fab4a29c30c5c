#include "src/pty.h"

#include <array>
#include <future>
#include <memory>
#include <utility>

#include "common/lossy_utf8.h"

namespace qm {

namespace {

constexpr PtySize kSessionSize{24, 120, 0, 0};
constexpr size_t kReadChunk = 4096;

// The session's reader thread: each read decoded on its own, then the end
// event. Failures to read end the output; failures to emit are dropped (an
// id the framework refuses as an event name sends nothing). Reads that wait
// for the page together reach it as one event; once kPtyOutputPending bytes
// wait, the reader waits too, and the program then waits in its writes.
void pty_output_reader(const AppHandle& app, const std::string& session_id, PtyReader& reader) {
  std::array<char, kReadChunk> buf{};
  const std::string output_event = "pty_output_" + session_id;
  const auto flow = std::make_shared<EventFlow>(kPtyOutputPending);
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    (void)app.emit_text(output_event, lossy_utf8(std::string_view(buf.data(), *n)), flow);
  }
  (void)app.emit("pty_exit_" + session_id, Json(nullptr));
}

}  // namespace

CommandResult pty_create(const AppHandle& app, PtyStore& store, const std::string& session_id,
                         const std::string& workspace_path) {
  auto pty = open_pty(kSessionSize);
  if (!pty.ok()) return Err(pty.error());

  PtyCommand command;
  command.program = "claude";
  command.cwd = workspace_path;
  auto child = pty->program.spawn(command);
  if (!child.ok()) return Err(child.error());

  // On a failure from here on, dropping the terminal ends the program just
  // started.
  auto writer = pty->control.take_writer();
  if (!writer.ok()) return Err(writer.error());
  auto reader = pty->control.try_clone_reader();
  if (!reader.ok()) return Err(reader.error());

  // The thread is created before the session is stored, so a thread that
  // cannot be started leaves nothing stored; it starts reading only once the
  // session is in the store.
  std::promise<void> stored;
  auto shared_reader = std::make_shared<PtyReader>(std::move(reader).value());
  Status started = app.spawn_thread([app, id = session_id, reader = std::move(shared_reader),
                                     stored = stored.get_future().share()] {
    stored.wait();
    pty_output_reader(app, id, *reader);
  });
  if (!started.ok()) return Err(started.error());

  {
    std::lock_guard<std::mutex> lock(store.mu);
    // A session already stored under this id is released here, under the
    // lock, which closes its pseudo terminal and ends its program.
    store.sessions.insert_or_assign(
        session_id, PtySession{std::make_shared<PtyInput>(std::move(writer).value(), kPtyInputWaitLimit),
                               std::move(pty->control)});
  }
  stored.set_value();

  // The program keeps running (and is reaped once it ends); the stored
  // controlling side keeps the terminal open.
  child->release();
  pty->program = PtyProgramSide();
  return Json(nullptr);
}

void pty_write(const AppHandle& app, PtyStore& store, const std::string& session_id, std::string data,
               PtyInput::Answer answer) {
  std::shared_ptr<PtyInput> input;
  {
    std::lock_guard<std::mutex> lock(store.mu);
    auto it = store.sessions.find(session_id);
    if (it != store.sessions.end()) input = it->second.input;
  }
  if (!input) return answer(Json(nullptr));
  input->write(app, std::move(data), std::move(answer));
}

CommandResult pty_resize(PtyStore&, const std::string&, uint16_t, uint16_t) { return Json(nullptr); }

CommandResult pty_kill(PtyStore& store, const std::string& session_id) {
  std::lock_guard<std::mutex> lock(store.mu);
  // Erasing releases the session under the lock: its terminal closes.
  store.sessions.erase(session_id);
  return Json(nullptr);
}

}  // namespace qm
