// A stand-in for the e-ink drawing program, for tests on a machine without an
// e-ink screen. Install it (a copy or a symbolic link) where the receiver
// expects the drawing program; it reads its orders from "fbink.conf" beside the
// path it was started as and appends one JSON line per invocation to
// "fbink.calls" there.
//
// Command lines accepted: "-e" (print the screen state), and any of "-q", "-f",
// "-w", "-i <image>", "-g <opt>,<opt>..." with the image options halign=,
// valign=, y= and w=. Anything else exits 2, as a wrong invocation should fail
// loudly. Drawing an image that cannot be opened exits 1.
//
// fbink.conf holds key=value lines; a later line wins. A key may carry the
// prefix "probe." (applies to -e) or "draw." (applies to -i):
//   view=1072x1448    canvas printed by -e (default 1072x1448)
//   state=<text>      printed by -e instead of the canvas keys
//   exit=<n>          exit with status n after recording
//   hang=1            never exit (until killed) after recording
//   linger=<seconds>  exit 0 but leave a process holding the output open
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::map<std::string, std::string> readConf(const std::string& path) {
  std::map<std::string, std::string> conf;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
    conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return conf;
}

// The value of key for this kind of invocation: "probe.key" or "draw.key" first.
std::string setting(const std::map<std::string, std::string>& conf, const std::string& kind,
                    const std::string& key) {
  if (auto it = conf.find(kind + "." + key); it != conf.end()) return it->second;
  if (auto it = conf.find(key); it != conf.end()) return it->second;
  return "";
}

bool stdinIsNull() {
  struct stat in, null;
  if (fstat(0, &in) != 0 || stat("/dev/null", &null) != 0) return false;
  return S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
}

bool validImageOptions(const std::string& options) {
  size_t start = 0;
  while (start <= options.size()) {
    size_t comma = options.find(',', start);
    std::string opt =
        options.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto eq = opt.find('=');
    if (eq == std::string::npos) return false;
    std::string key = opt.substr(0, eq);
    if (key != "halign" && key != "valign" && key != "y" && key != "w") return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

int usage(const std::string& why) {
  std::fprintf(stderr, "fake fbink: %s\n", why.c_str());
  return 2;
}

void record(const std::string& path, int argc, char** argv, long imageBytes) {
  nlohmann::json line;
  line["args"] = std::vector<std::string>(argv + 1, argv + argc);
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  line["ldLibraryPath"] = ld != nullptr ? nlohmann::json(ld) : nlohmann::json(nullptr);
  line["stdinNull"] = stdinIsNull();
  line["imageBytes"] = imageBytes;
  std::string text = line.dump() + "\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = dirOf(argv[0]);
  auto conf = readConf(dir + "/fbink.conf");

  bool probe = false;
  std::string image;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-e") {
      probe = true;
    } else if (a == "-q" || a == "-f" || a == "-w") {
    } else if (a == "-i" || a == "-g") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      std::string value = argv[++i];
      if (a == "-i") image = value;
      if (a == "-g" && !validImageOptions(value)) return usage("bad image options " + value);
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (probe == !image.empty()) return usage("need exactly one of -e and -i");

  long imageBytes = -1;
  if (!image.empty()) {
    struct stat st;
    if (stat(image.c_str(), &st) == 0) imageBytes = static_cast<long>(st.st_size);
  }
  record(dir + "/fbink.calls", argc, argv, imageBytes);

  std::string kind = probe ? "probe" : "draw";
  if (setting(conf, kind, "hang") == "1") {
    for (;;) pause();
  }
  if (std::string linger = setting(conf, kind, "linger"); !linger.empty()) {
    if (fork() == 0) {
      sleep(static_cast<unsigned>(std::atoi(linger.c_str())));
      _exit(0);
    }
  }
  if (probe) {
    std::string state = setting(conf, kind, "state");
    if (state.empty()) {
      std::string view = setting(conf, kind, "view");
      if (view.empty()) view = "1072x1448";
      auto x = view.find('x');
      state = "FBID=fake;viewWidth=" + view.substr(0, x) + ";viewHeight=" + view.substr(x + 1) +
              ";screenWidth=" + view.substr(0, x) + ";BPP=8;";
    }
    std::fputs(state.c_str(), stdout);
  } else if (imageBytes < 0) {
    std::fprintf(stderr, "fake fbink: cannot open image %s\n", image.c_str());
    return 1;
  }
  std::fflush(stdout);
  if (std::string status = setting(conf, kind, "exit"); !status.empty()) {
    return std::atoi(status.c_str());
  }
  return 0;
}
