// Files dropped on the real window under Xvfb, dragged there by another
// program with xdotool.
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/desktop_app.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// The drag-source window (tests/support/drag_source.cc) and its report lines.
class DragSource {
 public:
  static Result<std::unique_ptr<DragSource>> start(const std::string& display, const std::string& uri) {
    SpawnOptions o;
    o.env = {{"DISPLAY", display}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}};
    o.in = Stdio::kNull;
    o.out = Stdio::kPipe;
    auto child = spawn_process(QM_TEST_DRAG_SOURCE, {uri, std::to_string(kX), std::to_string(kY)}, o);
    if (!child.ok()) return Err(child.error());
    std::unique_ptr<DragSource> s(new DragSource());
    s->out_ = child->take_stdout();
    s->child_ = std::move(child).value();
    if (!s->wait_for("ready")) return Err("the drag source did not show");
    return s;
  }
  ~DragSource() {
    (void)child_.kill();
    (void)child_.wait();
  }
  // Waits up to 30 s for report `line`, passing over other lines; false when
  // the source ended or said nothing more.
  bool wait_for(const std::string& line) {
    std::string got;
    for (;;) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      char c;
      if (::read(out_.get(), &c, 1) != 1) return false;
      if (c != '\n') {
        got.push_back(c);
        continue;
      }
      if (got == line) return true;
      got.clear();
    }
  }
  // Where the source window is; the program's window starts at x 240.
  static constexpr int kX = 20, kY = 20;

 private:
  DragSource() = default;
  Child child_;
  UniqueFd out_;
};

Status xdotool(const std::string& display, const std::vector<std::string>& args) {
  auto r = run_process("xdotool", args, {{"DISPLAY", display}});
  if (!r.ok()) return Err(r.error());
  if (!r->status.success()) return Err("xdotool failed: " + r->err);
  return Status::Ok();
}

size_t count(const std::vector<PageEvent>& events, const std::string& name) {
  size_t n = 0;
  for (const auto& e : events) n += e.name == name;
  return n;
}

bool saw(const std::vector<PageEvent>& events, const std::string& name) { return count(events, name) > 0; }

// Drags `uri` from the drag source onto the middle of the program's window
// (1440x900 at 240,90) and drops it there, waiting for each step to show:
// the drag starts, the page sees it arrive and move, the drag ends.
void drop_on_window(DesktopApp& app, const std::string& uri) {
  auto source = DragSource::start(app.display(), uri);
  ASSERT_TRUE(source.ok()) << source.error();
  auto& s = **source;
  const std::string& d = app.display();
  const int x = DragSource::kX + 60, y = DragSource::kY + 40;
  ASSERT_TRUE(xdotool(d, {"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"}).ok());
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(xdotool(d, {"mousemove", std::to_string(x + 10 * i), std::to_string(y + 10 * i)}).ok());
  }
  ASSERT_TRUE(s.wait_for("begin")) << "the drag did not start";
  // Counted from here on: an earlier drop's page reported them too. (After
  // a drop whose navigation was refused, WebKit sends the same page no
  // second dragenter, only dragover.)
  const auto before = app.events();
  const size_t enters = count(before, "dragenter"), overs = count(before, "dragover");
  ASSERT_TRUE(xdotool(d, {"mousemove", "960", "540"}).ok());
  ASSERT_TRUE(app.wait_for_events([&](const auto& e) {
    return count(e, "dragenter") > enters || count(e, "dragover") > overs;
  })) << "no drag reached the page";
  ASSERT_TRUE(xdotool(d, {"mousemove", "970", "550"}).ok());
  ASSERT_TRUE(app.wait_for_events([&](const auto& e) { return count(e, "dragover") > overs; }))
      << "the drag did not move";
  ASSERT_TRUE(xdotool(d, {"mouseup", "1"}).ok());
  ASSERT_TRUE(s.wait_for("end")) << "the drag did not end";
}

// Page code: reports the first dragenter and dragover, and the page's end
// (pagehide, sent as a beacon so that it leaves with the page).
constexpr const char* kWatchDrags = R"JS(
  for (const name of ['dragenter', 'dragover']) {
    let seen = false;
    document.addEventListener(name, () => { if (!seen) qmNote(name, null); seen = true; });
  }
  addEventListener('pagehide', () => navigator.sendBeacon(location.origin + '/__qm/event',
      JSON.stringify({ name: 'pagehide', payload: location.href })));
)JS";

// A file in the program's home folder, as the address a drag carries.
std::string file_to_drop(const DesktopApp& app) {
  const fs::path file = fs::path(app.home()) / "dropped.txt";
  std::ofstream(file) << "dropped";
  return "file://" + file.string();
}

TEST(DesktopE2E, DropsNeverNavigateTheWindowAway) {
  auto started = DesktopApp::start();
  ASSERT_TRUE(started.ok()) << started.error();
  auto& app = **started;
  // A file, and a link to another site, neither of which the page handles.
  for (const std::string& uri : {file_to_drop(app), app.other_origin() + "/?dropped"}) {
    SCOPED_TRACE(uri);
    auto watch = app.eval(std::string(kWatchDrags) + "return null;");
    ASSERT_TRUE(watch.ok()) << watch.error();
    ASSERT_NO_FATAL_FAILURE(drop_on_window(app, uri));
    // WebKit's own handling would have replaced the page at once.
    EXPECT_FALSE(app.wait_for_events([](const auto& e) { return saw(e, "pagehide"); }, std::chrono::seconds(3)))
        << uri << " navigated the window away";
    auto href = app.eval("return location.href;");
    ASSERT_TRUE(href.ok()) << uri << ": " << href.error();
    EXPECT_EQ(*href, app.origin() + "/");
    auto r = app.invoke("ollama_get_models_path");
    ASSERT_TRUE(r.ok()) << r.error();
  }
}

TEST(DesktopE2E, APageThatHandlesDropsReceivesThem) {
  auto started = DesktopApp::start();
  ASSERT_TRUE(started.ok()) << started.error();
  auto& app = **started;
  auto watch = app.eval(std::string(kWatchDrags) + R"JS(
    document.addEventListener('dragover', (e) => e.preventDefault());
    document.addEventListener('drop', (e) => {
      e.preventDefault();
      qmNote('drop', Array.from(e.dataTransfer.types));
    });
    return null;)JS");
  ASSERT_TRUE(watch.ok()) << watch.error();
  ASSERT_NO_FATAL_FAILURE(drop_on_window(app, file_to_drop(app)));
  ASSERT_TRUE(app.wait_for_events([](const auto& e) { return saw(e, "drop"); })) << "the page got no drop";
  // The drop's data as WebKit offers it. (This WebKit gives dropped files
  // no File objects, so the file's name cannot be checked.)
  for (const auto& e : app.events()) {
    if (e.name == "drop") {
      EXPECT_NE(e.payload.dump().find("text/uri-list"), std::string::npos) << e.payload.dump();
    }
  }
  auto href = app.eval("return location.href;");
  ASSERT_TRUE(href.ok()) << href.error();
  EXPECT_EQ(*href, app.origin() + "/");
}

// The page's own navigation from its drop handler goes through, at once or
// from a timer: only WebKit's own navigation to what was dropped is refused.
TEST(DesktopE2E, APageThatHandlesADropMayNavigateFromItsHandler) {
  // Whether WebKit's own handling has ended when the page navigates is a
  // race; several drops each make the refusal show every time.
  constexpr int kRounds = 4;
  const struct {
    const char* name;
    const char* navigate;  // run in the page's drop handler, `to` the address
  } cases[] = {
      {"in-handler", "location.href = to;"},
      {"timeout-0", "setTimeout(() => { location.href = to; }, 0);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = DesktopApp::start();
    ASSERT_TRUE(started.ok()) << started.error();
    auto& app = **started;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      const std::string target = app.origin() + "/?after-drop-" + c.name + "-" + std::to_string(round);
      auto watch = app.eval(std::string(kWatchDrags) + "const to = " + Json(target).dump() + ";" + R"JS(
        document.addEventListener('dragover', (e) => e.preventDefault());
        document.addEventListener('drop', (e) => {
          e.preventDefault();
          qmNote('drop', null);
          )JS" + c.navigate + R"JS(
        });
        return null;)JS");
      ASSERT_TRUE(watch.ok()) << watch.error();
      ASSERT_NO_FATAL_FAILURE(drop_on_window(app, file_to_drop(app)));
      ASSERT_TRUE(app.wait_for_page(target, std::chrono::seconds(30))) << "the page's navigation was refused";
      auto href = app.eval("return location.href;");
      ASSERT_TRUE(href.ok()) << href.error();
      EXPECT_EQ(*href, target);
    }
  }
}

}  // namespace
}  // namespace qm::testing
