#include "sidecar/tessivault-drive/web/setup_html.h"

namespace tessivault {

// "setup.html". Every {{key}} is escaped for HTML when the page is rendered.
const std::string_view kSetupHtml = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tessivault Drive Setup</title>
<style>
  * { box-sizing: border-box; margin: 0; padding: 0; }
  body {
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif;
    background: #0f0f13; color: #e8e8ee; min-height: 100vh;
    display: flex; align-items: center; justify-content: center; padding: 24px;
  }
  .card {
    background: #1a1a22; border: 1px solid #2a2a36; border-radius: 16px;
    padding: 36px; width: 100%; max-width: 480px;
    box-shadow: 0 20px 60px rgba(0, 0, 0, 0.45);
  }
  .brand { display: flex; align-items: center; gap: 14px; margin-bottom: 28px; }
  .logo {
    width: 44px; height: 44px; border-radius: 12px;
    background: linear-gradient(135deg, #8b5cf6, #6d28d9);
    display: flex; align-items: center; justify-content: center;
    font-size: 22px; font-weight: 700; color: #fff;
  }
  .brand-name { font-size: 17px; font-weight: 600; }
  .brand-sub { font-size: 13px; color: #8a8a9a; }
  h1 { font-size: 22px; font-weight: 600; margin-bottom: 8px; }
  .lead { font-size: 14px; color: #a0a0b0; line-height: 1.5; margin-bottom: 24px; }
  a { color: #a78bfa; text-decoration: none; }
  a:hover { text-decoration: underline; }
  .field { margin-bottom: 18px; }
  label { display: block; font-size: 13px; font-weight: 500; margin-bottom: 6px; color: #c8c8d4; }
  input {
    width: 100%; padding: 10px 12px; border-radius: 8px; font-size: 14px;
    background: #111118; border: 1px solid #2e2e3c; color: #e8e8ee; outline: none;
  }
  input:focus { border-color: #8b5cf6; }
  .hint { font-size: 12px; color: #787888; margin-top: 6px; }
  hr { border: none; border-top: 1px solid #2a2a36; margin: 22px 0 16px; }
  details { margin-bottom: 22px; }
  summary { cursor: pointer; font-size: 13px; color: #a0a0b0; margin-bottom: 12px; }
  button {
    width: 100%; padding: 12px; border: none; border-radius: 10px; cursor: pointer;
    background: linear-gradient(135deg, #8b5cf6, #6d28d9);
    color: #fff; font-size: 15px; font-weight: 600;
  }
  button:hover { opacity: 0.92; }
</style>
</head>
<body>
<div class="card">
  <div class="brand">
    <div class="logo">T</div>
    <div>
      <div class="brand-name">Tessivault Drive</div>
      <div class="brand-sub">Setup Wizard</div>
    </div>
  </div>
  <h1>Connect to your Tessivault</h1>
  <p class="lead">Paste your drive token to connect this computer. You can create one in
    <a href="{{APIURL}}/settings" target="_blank" rel="noopener">Quillmere → Settings → Drive</a>.</p>
  <form method="POST" action="/save">
    <div class="field">
      <label for="token">Drive Token</label>
      <input type="password" id="token" name="token" required autocomplete="off"
             placeholder="tvd_••••••••••••">
      <div class="hint">Generate yours at
        <a href="{{APIURL}}/settings" target="_blank" rel="noopener">Settings → Drive</a></div>
    </div>
    <div class="field">
      <label for="local_folder">Local sync folder</label>
      <input type="text" id="local_folder" name="local_folder" required value="{{LocalFolder}}">
      <div class="hint">Files you pin as available offline are stored here.</div>
    </div>
    <div class="field">
      <label for="mount_point">Drive letter / mount path</label>
      <input type="text" id="mount_point" name="mount_point" required value="{{MountPoint}}">
      <div class="hint">T: on Windows, /Volumes/Tessivault on Mac.</div>
    </div>
    <hr>
    <details>
      <summary>Advanced</summary>
      <div class="field">
        <label for="api_url">API URL</label>
        <input type="text" id="api_url" name="api_url" value="{{APIURL}}">
      </div>
    </details>
    <button type="submit">Connect Drive</button>
  </form>
</div>
</body>
</html>
)HTML";

}  // namespace tessivault
