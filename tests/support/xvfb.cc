#include "tests/support/xvfb.h"

#include <poll.h>
#include <unistd.h>

namespace qm::testing {

Result<Xvfb*> Xvfb::start() {
  // Xvfb writes the display number it chose to the descriptor given with
  // -displayfd; the child's standard output is that pipe.
  SpawnOptions o;
  o.in = Stdio::kNull;
  o.out = Stdio::kPipe;
  o.err = Stdio::kNull;
  auto child = spawn_process("Xvfb", {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, o);
  if (!child.ok()) return Err("cannot start Xvfb: " + child.error());
  UniqueFd out = child->take_stdout();
  std::string number;
  for (;;) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return Err("Xvfb did not report its display");
    char c;
    const ssize_t n = ::read(out.get(), &c, 1);
    if (n <= 0) return Err("Xvfb ended before reporting its display");
    if (c == '\n') break;
    number.push_back(c);
  }
  auto* x = new Xvfb();
  x->child_ = std::move(child).value();
  x->display_ = ":" + number;
  return x;
}

Xvfb::~Xvfb() {
  (void)child_.kill();
  (void)child_.wait();
}

}  // namespace qm::testing
