// The setup window's scene for the tests that look at the whole window (its
// pictures, its texts' contrast): the three models the window offers (the
// largest recommended, the 4B one not downloadable), a proxy that failed to
// start, fake supervisors and downloads, on a 36 GB computer.
#pragma once

#include <string>

#include "fake_services.h"
#include "setup/onboarding_window.h"
#include "test_support.h"

namespace fennowl::app::testing {

struct SetupScene {
  SetupScene() {
    proxy.setState(ServerState::failed("address already in use"));
    auto big = fakes::makeModel("qwen3.6-35b-a3b-mtp-q4", "Qwen3.6 35B A3B MTP", 32);
    big.size_bytes = 22548578304;
    big.runtime_ram_gb = 24;
    auto mid = fakes::makeModel("qwen3.5-9b-mtp-q4", "Qwen3.5 9B MTP", 16);
    mid.size_bytes = 5046586573;
    mid.runtime_ram_gb = 9;
    auto small = fakes::makeModel("qwen3.5-4b-mtp-iq4xs", "Qwen3.5 4B MTP", 8);
    small.size_bytes = 2576980378;
    small.url = "TODO";
    manifest = ModelManifest{1, {big, mid, small}, mid.id};
  }

  // The window's services over the scene, with `m` as its manifest.
  SetupServices services(const ModelManifest& m) {
    SetupServices s;
    s.server = &server;
    s.proxy = &proxy;
    s.manifest = m;
    s.ramGB = 36;
    s.chipName = "AMD Ryzen 7 7840U w/ Radeon 780M Graphics";
    s.modelOnDisk = [](const ModelDefinition&) { return false; };
    s.recommendedModelId = [](const ModelManifest&, std::int64_t) {
      return std::optional<std::string>("qwen3.6-35b-a3b-mtp-q4");
    };
    s.makeDownloader = downloads.factory();
    s.installer = MCPInstaller(home / ".claude.json", "/Apps/Fennowl.app/Contents/MacOS/fennowl-mcp");
    return s;
  }

  test::TempDir home;
  fakes::FakeModelServerSupervisor server;
  fakes::FakeProxySupervisor proxy;
  fakes::FakeModelDownloaderFactory downloads;
  ModelManifest manifest;
};

}  // namespace fennowl::app::testing
