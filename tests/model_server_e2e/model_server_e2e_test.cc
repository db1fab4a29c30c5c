// The page starts, queries and stops the model server, lists its models and
// follows a pull to its end, through the real window and bridge.
#include <gtest/gtest.h>

#include "src/testing/fake_ollama.h"
#include "src/testing/sandbox.h"
#include "tests/support/desktop_app.h"

namespace qm::testing {
namespace {

TEST(ModelServerE2E, StartUpServerModelsAndPullThroughThePage) {
  Sandbox box;  // its QUILLMERE_TEST_EXE_DIR puts the stand-in where the program looks
  FakeOllama ollama(box);
  ollama.put("list.out", "NAME            ID     SIZE    MODIFIED\nllama3:latest   abc1   4.7 GB  2 days ago\n");
  ollama.put("pull-m1.out",
             "{\"status\":\"pulling manifest\"}\n"
             "{\"status\":\"downloading\",\"completed\":5,\"total\":10}\n"
             "{\"status\":\"success\"}\n");

  auto app = DesktopApp::start();
  ASSERT_TRUE(app.ok()) << app.error();
  auto& a = **app;

  // Nothing answered on the port at start-up: one "serve" child was started.
  auto serve_log = [&] { return ollama.get("serve.log").value_or(""); };
  ASSERT_TRUE(a.wait_for_events([&](const auto&) { return !serve_log().empty(); }));
  EXPECT_EQ(serve_log(), "1|serve|<unset>\n");
  auto status = a.invoke("ollama_status");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, "running");

  auto list = a.invoke("ollama_list");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u) << list->dump();
  EXPECT_EQ((*list)[0]["name"], "llama3:latest");
  EXPECT_EQ(list->at(0).begin().key(), "name");  // "name" is written first

  ASSERT_TRUE(a.record("ollama_pull_progress").ok());
  ASSERT_TRUE(a.record("ollama_pull_done").ok());
  auto pull = a.invoke("ollama_pull", {{"model", "m1"}});
  ASSERT_TRUE(pull.ok()) << pull.error();
  EXPECT_EQ(*pull, nullptr);
  ASSERT_TRUE(a.wait_for_events([](const auto& e) { return !e.empty() && e.back().name == "ollama_pull_done"; }));
  const auto events = a.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].payload.dump(), R"({"model":"m1","status":"downloading","completed":5,"total":10})");
  EXPECT_EQ(events[3].payload, "m1");

  auto stop = a.invoke("ollama_stop");
  ASSERT_TRUE(stop.ok()) << stop.error();
  auto stopped = a.invoke("ollama_status");
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, "stopped");
  auto again = a.invoke("ollama_start");
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE(a.wait_for_events([&](const auto&) { return serve_log() == "1|serve|<unset>\n1|serve|<unset>\n"; }));
  ASSERT_TRUE(a.invoke("ollama_stop").ok());
}

// A text with U+0000 from the page is refused, not cut short: no model
// "llama3" is removed or pulled, no cut folder is listed.
TEST(ModelServerE2E, TextsWithANulCharacterFromThePageAreRefused) {
  Sandbox box;
  FakeOllama ollama(box);
  auto app = DesktopApp::start();
  ASSERT_TRUE(app.ok()) << app.error();
  auto& a = **app;
  ASSERT_TRUE(a.record("ollama_pull_done").ok());
  const std::string evil = std::string("llama3") + '\0' + ":evil";

  auto removed = a.invoke("ollama_delete", {{"model", evil}});
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "a program argument holds a NUL byte");
  auto pulled = a.invoke("ollama_pull", {{"model", evil}});
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error(), "failed to spawn ollama pull: a program argument holds a NUL byte");
  auto listed = a.invoke("list_dir", {{"path", box.root().string() + '\0' + "x"}});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "the path holds a NUL byte");

  EXPECT_EQ(ollama.get("rm.args"), std::nullopt) << "ollama rm ran";
  EXPECT_EQ(ollama.get("env.pull"), std::nullopt) << "ollama pull ran";
  EXPECT_TRUE(a.events().empty());
  // The server started at start-up would outlive the program.
  ASSERT_TRUE(a.invoke("ollama_stop").ok());
}

}  // namespace
}  // namespace qm::testing
