#pragma once

// Test support for the drawing tests: a temporary install root with the
// drawing-program stand-in where the receiver expects the real one, and small
// PNG images.

#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "display/fbink.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::display {

class FakeScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = DisplayPaths::ForInstallRoot(root_);
    std::filesystem::create_directories(root_ + "/assets");
    std::filesystem::create_directories(root_ + "/run");
  }

  // Puts the stand-in in place with these orders (fbink.conf lines).
  void installFBInk(const std::string& conf = "") {
    const char* build = std::getenv("INKRELAY_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    std::filesystem::create_directories(std::filesystem::path(paths_.FBInk).parent_path());
    std::filesystem::create_symlink(std::string(build) + "/tools/fake_fbink/fake_fbink",
                                    paths_.FBInk);
    setOrders(conf);
  }
  void setOrders(const std::string& conf) {
    std::ofstream(std::filesystem::path(paths_.FBInk).parent_path() / "fbink.conf") << conf;
  }
  void createMarker() { std::ofstream(paths_.UniversalMarker) << "1"; }

  // The invocations the stand-in recorded, in order.
  std::vector<nlohmann::json> calls() const {
    std::ifstream in(std::filesystem::path(paths_.FBInk).parent_path() / "fbink.calls");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  static std::vector<std::string> args(const nlohmann::json& call) {
    return call["args"].get<std::vector<std::string>>();
  }
  // What LD_LIBRARY_PATH a child inherits unchanged from this process.
  static nlohmann::json inheritedLibraryPath() {
    const char* v = std::getenv("LD_LIBRARY_PATH");
    return v != nullptr ? nlohmann::json(v) : nlohmann::json(nullptr);
  }

  static void writePNG(const std::string& path, uint32_t width, uint32_t height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height, 255);
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr), 0)
        << image.message;
  }
  static void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static bool exists(const std::string& path) {
    return std::filesystem::exists(std::filesystem::symlink_status(path));
  }

  // A geometry that fits a 1072x1448 canvas.
  static QRGeometry geometry() {
    QRGeometry g;
    g.Width = 1072;
    g.Height = 1448;
    g.Size = 343;
    g.Y = -38;
    return g;
  }

  testsupport::TempDir tmp_;
  const std::string root_ = tmp_.path();
  DisplayPaths paths_;
};

}  // namespace inkrelay::display
