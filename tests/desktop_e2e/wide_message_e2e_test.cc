// Messages of every width through the real window under Xvfb: a frame of
// another origin that posts wide messages holds up neither the application
// page's calls nor the window, and a wide call of the page itself is answered
// at once.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/desktop_app.h"

namespace qm::testing {
namespace {

// Each message: 150,000 arguments, about 1.7 MB. Reading one used to hold the
// main thread for about twenty seconds; now each takes milliseconds. The
// bounds below are generous (seconds) and only catch a cost that grows
// faster than the message.
constexpr int kKeys = 150000;

TEST(DesktopE2E, WideMessagesFromAForeignFrameHoldUpNothing) {
  auto started = DesktopApp::start();
  ASSERT_TRUE(started.ok()) << started.error();
  auto& app = **started;

  auto r = app.eval(R"JS(
    const seen = (kind) => new Promise((resolve) => {
      window.addEventListener('message', function on(e) {
        if (e.data && e.data.flood === kind) { window.removeEventListener('message', on); resolve(e.data); }
      });
    });
    const posted = seen('posted'), answered = seen('answered');
    const f = document.createElement('iframe');
    f.src = )JS" + Json(app.other_origin() + "/flood#keys=" + std::to_string(kKeys) + "&count=3").dump() +
                        R"JS(;
    document.body.appendChild(f);
    const flood = await posted;
    const t0 = performance.now();
    const models = await window.quillmere.invoke('ollama_get_models_path', {});
    const callMs = performance.now() - t0;
    const replies = (await answered).replies.map((text) => JSON.parse(text));
    const floodMs = performance.now() - t0;
    f.remove();
    return { bytes: flood.bytes, models, callMs, floodMs, replies };
  )JS",
                    std::chrono::seconds(120));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GT((*r)["bytes"].get<double>(), 1.5e6);
  std::printf("page's call: %.0f ms; three foreign messages of %.0f bytes answered in %.0f ms\n",
              (*r)["callMs"].get<double>(), (*r)["bytes"].get<double>(), (*r)["floodMs"].get<double>());
  EXPECT_EQ((*r)["models"], nullptr);
  // The page's call waited for no foreign message to be built.
  EXPECT_LT((*r)["callMs"].get<double>(), 2000) << r->dump();
  EXPECT_LT((*r)["floodMs"].get<double>(), 5000) << r->dump();
  const Json refused = {{"ok", false}, {"value", "command git_status not allowed on this page"}};
  EXPECT_EQ((*r)["replies"], Json::array({refused, refused, refused}));

  // The program lives on and answers.
  EXPECT_FALSE(app.wait_exit(std::chrono::milliseconds(0)).has_value());
  auto after = app.invoke("ollama_get_models_path");
  ASSERT_TRUE(after.ok()) << after.error();
}

TEST(DesktopE2E, AWideCallOfThePageIsAnsweredAtOnce) {
  auto started = DesktopApp::start();
  ASSERT_TRUE(started.ok()) << started.error();
  auto& app = **started;

  auto r = app.eval(R"JS(
    const wide = {};
    for (let i = 0; i < )JS" + std::to_string(kKeys) + R"JS(; i++) wide['k' + i] = 0;
    const answers = [];
    const t0 = performance.now();
    for (const args of [{ path: 5, wide }, Object.assign({ path: 5 }, wide)]) {
      try { await window.quillmere.invoke('git_status', args); answers.push('resolved'); }
      catch (e) { answers.push(e); }
    }
    return { ms: performance.now() - t0, answers };
  )JS",
                    std::chrono::seconds(120));
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string rejection = "invalid args `path` for command `git_status`: invalid type: integer `5`, expected a string";
  EXPECT_EQ((*r)["answers"], Json::array({rejection, rejection}));
  EXPECT_LT((*r)["ms"].get<double>(), 4000) << r->dump();
}

}  // namespace
}  // namespace qm::testing
