// Long pastes into terminal sessions through the real window: the page's
// text reaches a program that keeps reading, however long, while the
// program's echo keeps flowing to the page; a program that takes nothing
// still fails the write in bounded time, without holding the window.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/eventually.h"
#include "tests/support/claude_on_path.h"
#include "tests/support/desktop_app.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLine = 100;                  // bytes of one pasted line, "\n" included
constexpr size_t kLines = 3 * (1 << 20) / 50;  // six megabytes in all
constexpr int kParts = 3;                      // written by this many calls, not awaited in between

// Line i of the paste: "p", i in eight digits, 90 "x", "\n". The page builds
// the same text (kPageText).
std::string paste_text() {
  std::string text;
  text.reserve(kLines * kLine);
  char number[16];
  for (size_t i = 0; i < kLines; ++i) {
    std::snprintf(number, sizeof number, "%08zu", i);
    text += "p" + std::string(number) + std::string(90, 'x') + "\n";
  }
  return text;
}

// Listens to session "p", waits for the program's "UP", then pastes the text
// in kParts calls made one after the other without waiting and answers when
// all have answered: each answer with how much output the page held when it
// came, and (with `keep`) whether the output equals the text.
std::string paste_in_page(bool keep) {
  std::ostringstream js;
  js << "const lines = " << kLines << ", parts = " << kParts << ", keep = " << (keep ? "true" : "false") << ";\n"
     << R"JS(
    const out = { chars: 0, texts: [] };
    window.quillmere.listen('pty_output_p', (t) => { out.chars += t.length; out.texts.push(t); });
    await window.quillmere.invoke('pty_create', { sessionId: 'p', workspacePath: '' });
    while (!out.texts.join('').includes('UP')) await new Promise((r) => setTimeout(r, 20));
    out.chars = 0;
    out.texts = [];
    const all = [];
    for (let i = 0; i < lines; i++) all.push('p' + String(i).padStart(8, '0') + 'x'.repeat(90) + '\n');
    const text = all.join('');
    const size = Math.ceil(text.length / parts);
    const calls = [];
    for (let i = 0; i < parts; i++) {
      calls.push(window.quillmere.invoke('pty_write', { sessionId: 'p', data: text.slice(i * size, (i + 1) * size) })
          .then(() => ({ ok: true, at: out.chars }), (e) => ({ ok: false, error: String(e), at: out.chars })));
    }
    const answers = await Promise.all(calls);
    if (keep && answers.every((a) => a.ok)) {
      while (out.chars < text.length) await new Promise((r) => setTimeout(r, 20));
    }
    const got = keep ? out.texts.join('') : '';
    return { answers, size: text.length, same: keep ? got === text : null, chars: out.chars };)JS";
  return js.str();
}

TEST(TerminalPasteE2E, APasteOfMegabytesReachesAProgramThatEchoesIt) {
  const std::string text = paste_text();
  const struct {
    const char* name;
    std::string script;
    bool output_is_input;  // raw and silent: the page sees exactly the text
  } cases[] = {
      {"raw cat", "#!/bin/sh\nstty raw -echo\necho UP\nexec cat\n", true},
      // cooked, with the terminal's own echo: cat that also keeps what it reads
      {"cooked cat", "#!/bin/sh\necho UP\nexec tee \"$HOME/got.txt\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeOnPath claude(c.script);
    auto started = DesktopApp::start(claude.options());
    ASSERT_TRUE(started.ok()) << started.error();
    auto& app = **started;

    auto got = app.eval(paste_in_page(c.output_is_input), std::chrono::seconds(240));
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ((*got)["size"], text.size());
    for (const Json& answer : (*got)["answers"]) {
      EXPECT_TRUE(answer["ok"].get<bool>()) << answer;
    }
    // The echo reached the page while the text was being written: by the
    // last answer most of it was there (at most a megabyte, and what the
    // terminal holds, waits for the page at a time).
    const Json& last = (*got)["answers"].back();
    EXPECT_GE(last["at"].get<size_t>(), text.size() / 2) << *got;
    if (c.output_is_input) {
      EXPECT_TRUE((*got)["same"].get<bool>()) << (*got)["chars"];
    } else {
      const fs::path file = fs::path(app.home()) / "got.txt";
      EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::file_size(file, ec) >= text.size();
      }, std::chrono::seconds(60)));
      std::ifstream in(file, std::ios::binary);
      const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(read.size(), text.size());
      EXPECT_TRUE(read == text) << "the program read other bytes than were pasted";
    }
  }
}

TEST(TerminalPasteE2E, AProgramThatTakesNoInputFailsTheWriteWithoutHoldingTheWindow) {
  ClaudeOnPath claude("#!/bin/sh\nstty raw -echo\necho UP\nexec sleep 600\n");
  auto started = DesktopApp::start(claude.options());
  ASSERT_TRUE(started.ok()) << started.error();
  auto& app = **started;
  auto got = app.eval(R"JS(
    const up = {};
    for (const id of ['s', 'k']) {
      up[id] = false;
      window.quillmere.listen('pty_output_' + id, (t) => { if (t.includes('UP')) up[id] = true; });
    }
    let exited = false;
    window.quillmere.listen('pty_exit_k', () => { exited = true; });
    for (const id of ['s', 'k']) {
      await window.quillmere.invoke('pty_create', { sessionId: id, workspacePath: '' });
      while (!up[id]) await new Promise((r) => setTimeout(r, 20));
    }
    const order = [];
    const big = 'x'.repeat(1 << 20);
    const settle = (p, name) => p.then(() => { order.push(name); return null; },
                                       (e) => { order.push(name); return String(e); });
    // While the write waits for the program, other calls are answered.
    const stalled = settle(window.quillmere.invoke('pty_write', { sessionId: 's', data: big }), 'write');
    await settle(window.quillmere.invoke('pty_resize', { sessionId: 's', rows: 24, cols: 120 }), 'resize');
    const stalledError = await stalled;
    const again = await settle(window.quillmere.invoke('pty_write', { sessionId: 's', data: 'y' }), 'again');
    // A write under way when its session is killed ends, and so does the
    // session's program.
    const killed = settle(window.quillmere.invoke('pty_write', { sessionId: 'k', data: big }), 'killed');
    await window.quillmere.invoke('pty_kill', { sessionId: 'k' });
    const killedError = await killed;
    while (!exited) await new Promise((r) => setTimeout(r, 20));
    return { order, stalledError, again, killedError };)JS",
                      std::chrono::seconds(60));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ((*got)["order"][0], "resize") << *got;
  const std::string stalled = (*got)["stalledError"].is_string() ? (*got)["stalledError"].get<std::string>() : "";
  EXPECT_EQ(stalled.rfind("the session program is not taking input: ", 0), 0u) << *got;
  EXPECT_TRUE(stalled.ends_with(" of 1048576 bytes written")) << *got;
  EXPECT_EQ((*got)["again"], "the session program is not taking input: 0 of 1 bytes written");
  EXPECT_EQ((*got)["killedError"], "Input/output error (os error 5)");
}

}  // namespace
}  // namespace qm::testing
