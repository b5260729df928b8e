/*
 * Connects the setup window to the app's settings, model files and supervisors. setupServicesFor()
 * fills a struct of values and callbacks: the manifest, memory size and chip name are read once,
 * while model files and the stored choices are looked up again at each callback. The callbacks
 * share one defaults object and one selector, and makeSetupWindow() hands the struct to the window
 * controller. The shell is held by pointer and reference, so it must outlive the window.
 */
#include "setup/window_wiring.h"

#include <QFileDialog>

#include "core/model_selection.h"
#include "hw.h"
#include "services/settings_defaults.h"

namespace fennowl::app {

namespace {

// Without defaults in `env`, each call makes a new object, so setupServicesFor() calls this once
// and shares the result among its callbacks.
std::shared_ptr<UserDefaults> defaultsOf(const AppWindowEnvironment& env) {
  if (env.defaults) return env.defaults;
  return std::make_shared<SettingsDefaults>(SettingsDefaults::defaultPath(env.home));
}

}  // namespace

SetupServices setupServicesFor(ShellServices& shell, AppWindowEnvironment env) {
  const std::shared_ptr<UserDefaults> defaults = defaultsOf(env);
  // An empty home is passed as "none", so that it isn't taken for a path.
  const auto selector = std::make_shared<ModelSelector>(
      env.home.empty() ? std::nullopt : std::optional(env.home), env.bundle, *defaults, machineRAMGB());

  SetupServices s;
  s.server = &shell.servers();
  s.proxy = &shell.proxy();
  s.manifest = env.bundle ? loadDownloaderManifest(*env.bundle) : loadDownloaderManifest();
  s.ramGB = selector->ramGB();
  // An unreadable processor name becomes an empty string and doesn't stop the setup.
  s.chipName = hw::cpu_model_name().value_or(std::string());
  // The selector refers to the defaults: both live as long as the callbacks.
  s.modelOnDisk = [selector, defaults](const ModelDefinition& m) { return selector->findModelFile(m).has_value(); };
  // The size is empty both when no file is found and when its size can't be read, for example when
  // it is deleted between the two steps.
  s.modelFileBytes = [selector, defaults](const ModelDefinition& m) -> std::optional<std::int64_t> {
    const auto file = selector->findModelFile(m);
    std::error_code ec;
    const auto bytes = file ? std::filesystem::file_size(*file, ec) : 0;
    // Must come before the cast: on failure file_size() returns the largest unsigned value, which
    // would turn into -1.
    if (!file || ec) return std::nullopt;
    return static_cast<std::int64_t>(bytes);
  };
  s.modelFilePlace = [selector, defaults](const ModelDefinition& m) -> std::optional<std::string> {
    const auto place = selector->modelFilePlace(m);
    return place ? std::optional(place->string()) : std::nullopt;
  };
  // The memory size comes from the caller, so a recommendation can be asked for a size other than
  // `s.ramGB`.
  s.recommendedModelId = [selector, defaults](const ModelManifest& manifest,
                                              std::int64_t ramGB) -> std::optional<std::string> {
    auto model = selector->recommendedModel(manifest, ramGB);
    return model ? std::optional(model->id) : std::nullopt;
  };
  s.overrideModelId = [defaults] { return overrideModelId(*defaults); };
  s.setOverrideModelId = [defaults](const std::optional<std::string>& id) { setOverrideModelId(*defaults, id); };
  s.userModelFile = [defaults] { return userModelPath(*defaults); };
  s.setUserModelFile = [defaults](const std::optional<std::string>& path) { setUserModelPath(*defaults, path); };
  // Copied on its own so that the callback below keeps just this string and not the whole
  // environment.
  const std::string home = env.home;
  s.chooseModelFile = [home](QWidget* parent) -> std::optional<std::string> {
    const QString file = QFileDialog::getOpenFileName(parent, QStringLiteral("Use a Model File"),
                                                      QString::fromStdString(home),
                                                      QStringLiteral("GGUF models (*.gguf)"));
    // Qt returns an empty name when the user cancels the dialog; that becomes "no choice" and not
    // an empty path.
    if (file.isEmpty()) return std::nullopt;
    return file.toStdString();
  };
  s.makeDownloader = modelDownloaderFactory(env.download);
  s.log = [&shell](const std::string& event, const std::map<std::string, std::string>& fields) {
    shell.log(event, fields);
  };
  // The installer needs both the bundle and the home folder; with either one absent the field
  // keeps its default.
  if (env.bundle && !env.home.empty()) s.installer = MCPInstaller::forUser(env.home, *env.bundle);
  return s;
}

std::unique_ptr<SetupWindow> makeSetupWindow(ShellServices& shell, AppWindowEnvironment env) {
  return std::make_unique<OnboardingWindowController>(setupServicesFor(shell, std::move(env)));
}

}  // namespace fennowl::app
