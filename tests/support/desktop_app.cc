/*
 * Runs the desktop program under Xvfb, with its page served from a local HTTP server on the fixed
 * test origin port and a second server on any free port as another origin. The page reports in
 * through /__qm/hello, long-polls /__qm/next for code to run, and posts back /__qm/result and
 * /__qm/event. eval queues a job and waits for its result, and invoke and record build on it. All
 * this state (pages_, jobs_, results_, events_, current_page_, gate_open_, stopping_) is shared by
 * the handler threads and the test thread under mu_, and every change is announced on cv_. start
 * binds both servers before it spawns the program, and the destructor ends the program and
 * releases blocked handlers before it stops the servers.
 */
#include "tests/support/desktop_app.h"

#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/xvfb.h"

namespace qm::testing {
namespace {

// The address is absolute on the test origin, so a page loaded from the other origin still reports
// to this harness.
std::string control_base() { return "http://127.0.0.1:" + std::to_string(QM_TEST_ORIGIN_PORT) + "/__qm"; }

// The page every harness server serves at "/": reports in, then runs the
// test's code and posts results back. Only a top-level page drives; events
// are posted one after the other so the test sees the page's order.
std::string app_page() {
  // A status other than 200, such as the 204 from a /next poll that timed out, just loops to poll
  // again; an undefined result becomes null so the posted JSON always has a value.
  return R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>harness</title></head><body>
<script>
(() => {
  if (window.top !== window) return;
  const CONTROL = ")HTML" + control_base() + R"HTML(";
  const newPage = () => Math.random().toString(36).slice(2) + Date.now().toString(36);
  let chain = Promise.resolve();
  const send = (path, body) => {
    chain = chain.then(() => fetch(CONTROL + path, { method: 'POST', body: JSON.stringify(body) })).catch(() => {});
    return chain;
  };
  // Records a page event of the test's own (DOM events, say) with the bridge's.
  window.qmNote = (name, payload) => { send('/event', { name, payload }); };
  // Blocks the page (a synchronous request) until the test opens the gate:
  // a page that falls behind.
  window.qmGate = () => {
    const x = new XMLHttpRequest();
    x.open('GET', CONTROL + '/gate', false);
    x.send();
  };
  window.qmRecord = (name) => {
    if (!window.quillmere) throw 'no bridge on this page';
    return window.quillmere.listen(name, (payload) => { send('/event', { name, payload }); });
  };
  async function loop(PAGE) {
    await send('/hello', { href: location.href, page: PAGE });
    for (;;) {
      let job;
      try {
        const r = await fetch(CONTROL + '/next?page=' + PAGE, { cache: 'no-store' });
        if (r.status !== 200) continue;
        job = await r.json();
      } catch (e) {
        await new Promise((res) => setTimeout(res, 100));
        continue;
      }
      let result;
      try {
        const fn = new Function('return (async () => {\n' + job.code + '\n})()');
        const v = await fn();
        result = { ok: true, value: v === undefined ? null : v };
      } catch (e) {
        result = { ok: false, value: typeof e === 'string' ? e : String((e && e.message) || e) };
      }
      await send('/result', { id: job.id, result });
    }
  }
  // A page restored from WebKit's page cache may have lost the request it
  // was waiting on: it reports in again, as a new page.
  window.addEventListener('pageshow', (e) => { if (e.persisted) loop(newPage()); });
  loop(newPage());
})();
</script></body></html>)HTML";
}

// A page meant to run inside a frame: tries the bridge, and a call forged
// straight to the native message handler, and tells its parent.
constexpr const char* kFramePage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const out = { origin: location.origin, hasBridge: !!window.quillmere };
  try {
    out.invoke = { ok: true, value: await window.quillmere.invoke('ollama_get_models_path', {}) };
  } catch (e) { out.invoke = { ok: false, value: String(e) }; }
  try {
    const h = window.webkit.messageHandlers.quillmere;
    out.forged = { ok: true, value: await h.postMessage(JSON.stringify({ cmd: 'ollama_get_models_path', args: {} })) };
  } catch (e) { out.forged = { ok: false, value: String(e) }; }
  parent.postMessage(out, '*');
})();
</script></body></html>)HTML";

// A page meant to run inside a frame of another origin: posts one message of
// `keys` arguments (about 13 bytes each) `count` times straight to the
// native message handler, as a hostile frame may, telling its parent when
// they are posted and, with the replies, when all are answered. Parameters
// come in the address's fragment: "#keys=150000&count=3".
constexpr const char* kFloodPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const p = new URLSearchParams(location.hash.slice(1));
  const keys = Number(p.get('keys')), count = Number(p.get('count'));
  const members = [];
  for (let i = 0; i < keys; i++) members.push('"k' + i + '":0');
  const text = '{"cmd":"git_status","args":{' + members.join(',') + '}}';
  const h = window.webkit.messageHandlers.quillmere;
  const posts = [];
  for (let i = 0; i < count; i++) posts.push(h.postMessage(text).then((r) => r, (e) => 'error: ' + e));
  parent.postMessage({ flood: 'posted', bytes: text.length }, '*');
  parent.postMessage({ flood: 'answered', replies: await Promise.all(posts) }, '*');
})();
</script></body></html>)HTML";

}  // namespace

// Passes a request on to `backend` unchanged (target, body, the headers that
// matter to an API) and copies the answer back.
static void pass_on(const std::string& backend, const httplib::Request& req, httplib::Response& res) {
  // Only the three listed headers are copied, any method other than POST is sent as a GET, and the
  // reply keeps just its status, body and content type.
  httplib::Client client(backend);
  httplib::Headers headers;
  for (const char* name : {"Authorization", "Range", "Content-Type"}) {
    if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
  }
  httplib::Result r = req.method == "POST"
                          ? client.Post(req.target, headers, req.body, req.get_header_value("Content-Type"))
                          : client.Get(req.target, headers);
  if (!r) {
    // 502 when the backend could not be reached at all.
    res.status = 502;
    return;
  }
  res.status = r->status;
  res.set_content(r->body, r->get_header_value("Content-Type"));
}

void DesktopApp::serve(httplib::Server& server, const std::string& api_backend) {
  // Only the app server gets the API route; start passes an empty backend for the other server.
  if (!api_backend.empty()) {
    auto handler = [api_backend](const httplib::Request& req, httplib::Response& res) {
      pass_on(api_backend, req, res);
    };
    server.Get(R"(/api/.*)", handler);
    server.Post(R"(/api/.*)", handler);
  }
  // Without SO_REUSEPORT (httplib's default sets it), a second harness on the
  // same port fails to bind instead of silently sharing the page's requests.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_tcp_nodelay(true);
  // The page's long poll keeps reusing one connection for many requests.
  server.set_keep_alive_max_count(1000);
  // /next can block for five seconds and /gate until it is opened, so there are enough workers
  // that blocked handlers leave others free to answer.
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    // Pages on the other origin post to the test origin, so the replies must allow any origin.
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Cache-Control", "no-store");
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(app_page(), "text/html; charset=utf-8");
  });
  server.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFramePage, "text/html; charset=utf-8");
  });
  server.Get("/flood", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFloodPage, "text/html; charset=utf-8");
  });
  server.Post("/__qm/hello", [this](const httplib::Request& req, httplib::Response&) {
    // Parsing without exceptions: a malformed body becomes a discarded value and is ignored.
    Json j = Json::parse(req.body, nullptr, false);
    std::lock_guard<std::mutex> lock(mu_);
    // pages_ only grows; wait_for_page and navigate_by search it by href prefix.
    if (j.is_object() && j["href"].is_string()) pages_.push_back(j["href"].get<std::string>());
    // Only the page that reported in last takes jobs: a page that is being
    // left may still have a request open.
    if (j.is_object() && j["page"].is_string()) current_page_ = j["page"].get<std::string>();
    cv_.notify_all();
  });
  server.Get("/__qm/next", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string page = req.get_param_value("page");
    std::unique_lock<std::mutex> lock(mu_);
    // A poll is answered only for the page that reported in last; for example, after page "b" says
    // hello, a poll from "a" waits its five seconds and gets 204 while "b" takes the job.
    if (!cv_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return stopping_ || (!jobs_.empty() && page == current_page_); }) ||
        stopping_) {
      // 204 on timeout or shutdown; the page treats it as "ask again".
      res.status = 204;
      return;
    }
    auto [id, code] = jobs_.front();
    jobs_.pop_front();
    res.set_content(Json{{"id", id}, {"code", code}}.dump(), "application/json");
  });
  server.Get("/__qm/gate", [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    // Blocks this worker until set_gate(true) or shutdown, which holds the page's synchronous
    // request open.
    cv_.wait(lock, [&] { return stopping_ || gate_open_; });
    res.set_content("open", "text/plain");
  });
  server.Post("/__qm/result", [this](const httplib::Request& req, httplib::Response&) {
    Json j = Json::parse(req.body, nullptr, false);
    std::lock_guard<std::mutex> lock(mu_);
    // Stored by id for the eval waiting on that id.
    if (j.is_object() && j["id"].is_number()) results_[j["id"].get<int>()] = j["result"];
    cv_.notify_all();
  });
  server.Post("/__qm/event", [this](const httplib::Request& req, httplib::Response&) {
    Json j = Json::parse(req.body, nullptr, false);
    std::lock_guard<std::mutex> lock(mu_);
    // Events arrive in the page's order, because the page chains its sends one after the other.
    if (j.is_object()) events_.push_back({j["name"].get<std::string>(), j["payload"]});
    cv_.notify_all();
  });
}

Result<std::unique_ptr<DesktopApp>> DesktopApp::start(Options options) {
  std::unique_ptr<DesktopApp> app(new DesktopApp());
  // The display has to exist before the program is given it in DISPLAY.
  auto x = Xvfb::start();
  if (!x.ok()) return Err(x.error());
  app->xvfb_.reset(*x);

  app->app_server_ = std::make_unique<httplib::Server>();
  app->other_server_ = std::make_unique<httplib::Server>();
  app->serve(*app->app_server_, options.api_backend);
  app->serve(*app->other_server_, "");
  // Fails rather than sharing the port when another harness already holds it.
  if (!app->app_server_->bind_to_port("127.0.0.1", QM_TEST_ORIGIN_PORT)) {
    return Err("cannot listen on the test origin's port " + std::to_string(QM_TEST_ORIGIN_PORT));
  }
  app->other_port_ = app->other_server_->bind_to_any_port("127.0.0.1");
  // Both servers were bound above, so each thread only serves requests and the page's first
  // request finds a listener.
  app->app_thread_ = std::thread([s = app->app_server_.get()] { s->listen_after_bind(); });
  app->other_thread_ = std::thread([s = app->other_server_.get()] { s->listen_after_bind(); });

  app->home_ = options.home;
  if (app->home_.empty()) {
    // Without a given home folder, a temporary one is made and owned for the app's lifetime.
    app->own_home_.emplace();
    app->home_ = app->own_home_->path().string();
  }
  const std::string runtime_dir = app->home_ + "/.runtime";
  std::filesystem::create_directories(runtime_dir);
  ::chmod(runtime_dir.c_str(), 0700);
  EnvOverrides env = {
      {"DISPLAY", app->xvfb_->display()},
      {"HOME", app->home_},
      {"XDG_DATA_HOME", app->home_ + "/.local/share"},
      {"XDG_CACHE_HOME", app->home_ + "/.cache"},
      {"XDG_CONFIG_HOME", app->home_ + "/.config"},
      {"XDG_RUNTIME_DIR", runtime_dir},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
  };
  // The caller's variables are appended after the defaults.
  for (auto& kv : options.env) env.push_back(kv);
  SpawnOptions so;
  so.env = env;
  so.in = Stdio::kNull;
  const std::string program = options.program.empty() ? QM_TEST_APP_BINARY : options.program;
  auto child = spawn_process(program, options.args, so);
  if (!child.ok()) return Err("cannot start the program: " + child.error());
  app->process_ = std::move(child).value();
  // Start succeeds only once a page whose href starts with the test origin has said hello, within
  // 60 seconds.
  if (!app->wait_for_page(app->origin(), std::chrono::seconds(60))) {
    return Err("the application page did not load");
  }
  return app;
}

DesktopApp::~DesktopApp() {
  if (process_.pid() > 0) {
    // The program is killed and reaped only if it is still running; one that already exited is
    // left alone.
    auto st = process_.try_wait();
    if (st.ok() && !st->has_value()) {
      (void)process_.kill();
      (void)process_.wait();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the servers stop, so handlers waiting in /next or /gate return and the server
    // threads can be joined.
    stopping_ = true;
    cv_.notify_all();
  }
  if (app_server_) app_server_->stop();
  if (other_server_) other_server_->stop();
  if (app_thread_.joinable()) app_thread_.join();
  if (other_thread_.joinable()) other_thread_.join();
}

bool DesktopApp::wait_for_page(const std::string& href_prefix, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  const size_t seen = 0;
  return cv_.wait_for(lock, timeout, [&] {
    for (size_t i = seen; i < pages_.size(); ++i) {
      if (pages_[i].rfind(href_prefix, 0) == 0) return true;
    }
    return false;
  });
}

Result<Json> DesktopApp::eval(const std::string& body, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Ids only increase, so each result is matched to the call that queued it.
  const int id = next_id_++;
  jobs_.emplace_back(id, body);
  // Wakes a /next handler waiting for a job.
  cv_.notify_all();
  if (!cv_.wait_for(lock, timeout, [&] { return results_.count(id) > 0; })) {
    std::string seen;
    for (const auto& href : pages_) seen += " " + href;
    // The message lists every page that reported in and the jobs still queued, to show where the
    // page stalled.
    return Err("timed out waiting for the page (pages that reported in:" + seen + "; jobs waiting: " +
               std::to_string(jobs_.size()) + ")");
  }
  Json r = results_[id];
  // Removed once read, so results_ holds only answers not yet collected.
  results_.erase(id);
  if (r.is_object() && r["ok"].is_boolean() && r["ok"].get<bool>()) return r["value"];
  const Json v = r.is_object() ? r["value"] : Json("bad result");
  // A failure value that is not text, or a reply that is not an object, is still turned into an
  // error message.
  return Err(v.is_string() ? v.get<std::string>() : v.dump());
}

Result<Json> DesktopApp::invoke(const std::string& command, const Json& args) {
  // The command and args are written as JSON literals, so quotes in them are escaped inside the
  // script.
  return eval("return await window.quillmere.invoke(" + Json(command).dump() + ", " + args.dump() + ");");
}

Status DesktopApp::record(const std::string& name) {
  // The page's listener then posts each payload to /__qm/event, where events() and wait_for_events
  // see it.
  auto r = eval("qmRecord(" + Json(name).dump() + "); return null;");
  return r.ok() ? Status::Ok() : Status(Err(r.error()));
}

std::vector<PageEvent> DesktopApp::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

bool DesktopApp::wait_for_events(const std::function<bool(const std::vector<PageEvent>&)>& pred,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // pred runs with mu_ held each time cv_ is notified, so it must not call methods that lock mu_,
  // such as events().
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

Status DesktopApp::navigate(const std::string& url) {
  return navigate_by("location.href = " + Json(url).dump() + ";", url);
}

Status DesktopApp::navigate_by(const std::string& script, const std::string& url) {
  size_t before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only pages that report in after this count are counted, so the current page cannot satisfy
    // the wait.
    before = pages_.size();
  }
  // The 50 ms delay lets the page post this job's result before it leaves.
  auto r = eval("setTimeout(() => { " + script + " }, 50); return null;");
  if (!r.ok()) return Err(r.error());
  std::unique_lock<std::mutex> lock(mu_);
  // Waits up to 30 seconds for a new page whose href starts with url.
  const bool ok = cv_.wait_for(lock, std::chrono::seconds(30), [&] {
    for (size_t i = before; i < pages_.size(); ++i) {
      if (pages_[i].rfind(url, 0) == 0) return true;
    }
    return false;
  });
  return ok ? Status::Ok() : Status(Err("the page at " + url + " did not report in"));
}

void DesktopApp::set_gate(bool open) {
  std::lock_guard<std::mutex> lock(mu_);
  gate_open_ = open;
  // Wakes any /gate handler waiting on the gate.
  cv_.notify_all();
}

std::string DesktopApp::origin() const { return "http://127.0.0.1:" + std::to_string(QM_TEST_ORIGIN_PORT); }

std::string DesktopApp::other_origin() const { return "http://127.0.0.1:" + std::to_string(other_port_); }

const std::string& DesktopApp::display() const { return xvfb_->display(); }

std::optional<ExitStatus> DesktopApp::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = process_.try_wait();
    if (!st.ok()) return std::nullopt;
    // Polls every 20 ms; returns nullopt on timeout or when the status cannot be read.
    if (st->has_value()) return **st;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace qm::testing
