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
//   dialog=<before>,<blank>,<after>,<rowHeight>
//                     a modal dialog already on the screen, as the launcher
//                     shows it: grey bars for text rows around blank rows
//
// Every successful image drawing also paints into a simulated 8-bit grey
// framebuffer of the view's size, kept as "fbink.screen.png" beside the log,
// so that a test (or a person) can see where the image landed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <png.h>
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

struct Gray {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // row by row, 0 black .. 255 white
};

// Reads any PNG as 8-bit grey; false when it cannot.
bool readPNG(const std::string& path, Gray& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_GRAY;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.assign(PNG_IMAGE_SIZE(image), 255);
  bool ok = png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

bool writePNG(const std::string& path, const Gray& g) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(g.width);
  image.height = static_cast<png_uint_32>(g.height);
  image.format = PNG_FORMAT_GRAY;
  std::string tmp = path + ".tmp";
  bool ok = png_image_write_to_file(&image, tmp.c_str(), 0, g.pixels.data(), 0, nullptr) != 0;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

void fill(Gray& g, int x0, int y0, int x1, int y1, uint8_t v) {
  for (int y = std::max(0, y0); y < std::min(g.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(g.width, x1); ++x) g.pixels[y * g.width + x] = v;
  }
}

// The launcher's modal: centred, 90 % of the width, text rows as grey bars.
void paintDialog(Gray& g, const std::string& rowsText) {
  int before = 0, blank = 0, after = 0, row = 0;
  if (std::sscanf(rowsText.c_str(), "%d,%d,%d,%d", &before, &blank, &after, &row) != 4 || row <= 0) {
    return;
  }
  int rows = before + blank + after;
  int top = (g.height - rows * row) / 2;
  int left = g.width / 20;
  int right = g.width - left;
  fill(g, left - 4, top - 24, right + 4, top + rows * row + 24, 0);
  fill(g, left, top - 20, right, top + rows * row + 20, 255);
  for (int r = 0; r < rows; ++r) {
    if (r >= before && r < before + blank) continue;
    fill(g, left + 30, top + r * row + row / 4, right - 30 - (r * 37) % (g.width / 4),
         top + r * row + (3 * row) / 4, 170);
  }
}

// Paints image as the drawing program would place it: centred, moved down by
// y, scaled to w pixels wide when asked.
void paintImage(const std::string& screenPath, const std::string& view, const std::string& dialog,
                const std::string& imagePath, const std::string& options) {
  Gray img;
  if (!readPNG(imagePath, img)) return;
  auto x = view.find('x');
  int width = std::atoi(view.substr(0, x).c_str());
  int height = x == std::string::npos ? 0 : std::atoi(view.substr(x + 1).c_str());
  if (width <= 0 || height <= 0) return;
  Gray screen;
  if (!readPNG(screenPath, screen) || screen.width != width || screen.height != height) {
    screen = Gray{width, height, std::vector<uint8_t>(size_t(width) * height, 255)};
    if (!dialog.empty()) paintDialog(screen, dialog);
  }
  int y = 0;
  int w = img.width;
  size_t start = 0;
  while (start < options.size()) {
    size_t comma = options.find(',', start);
    std::string opt = options.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (opt.rfind("y=", 0) == 0) y = std::atoi(opt.c_str() + 2);
    if (opt.rfind("w=", 0) == 0) w = std::atoi(opt.c_str() + 2);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (w <= 0) w = img.width;
  int h = static_cast<int>(static_cast<long>(img.height) * w / img.width);
  int left = (width - w) / 2;
  int top = (height - h) / 2 + y;
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      int sx = static_cast<int>(static_cast<long>(col) * img.width / w);
      int sy = static_cast<int>(static_cast<long>(row) * img.height / h);
      int dx = left + col, dy = top + row;
      if (dx < 0 || dy < 0 || dx >= width || dy >= height) continue;
      screen.pixels[size_t(dy) * width + dx] = img.pixels[size_t(sy) * img.width + sx];
    }
  }
  writePNG(screenPath, screen);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = dirOf(argv[0]);
  auto conf = readConf(dir + "/fbink.conf");

  bool probe = false;
  std::string image;
  std::string imageOptions;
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
      if (a == "-g") imageOptions = value;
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
  if (std::string status = setting(conf, kind, "exit"); !status.empty() && status != "0") {
    return std::atoi(status.c_str());
  }
  if (!probe) {
    std::string view = setting(conf, "probe", "view");
    if (view.empty()) view = "1072x1448";
    paintImage(dir + "/fbink.screen.png", view, setting(conf, kind, "dialog"), image, imageOptions);
  }
  return 0;
}
