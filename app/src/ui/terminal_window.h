// The "Local Terminal" window: fennowl-agent running interactively in a
// TerminalView, pointed at the app's model server, in the Work folder under
// the app-support folder. One agent at a time per window; once it has ended,
// Enter in the window starts a new one.
#pragma once

#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fennowl::app {

class TerminalView;

class TerminalWindowController : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::uint16_t defaultApiPort = 8787;

  // The Work folder under the app-support folder (made when missing).
  explicit TerminalWindowController(std::uint16_t apiPort = defaultApiPort, QWidget* parent = nullptr);
  // `agent`: the program to run; when absent it is looked up (findAgent).
  TerminalWindowController(std::filesystem::path workingDirectory, std::uint16_t apiPort,
                           std::optional<std::filesystem::path> agent = std::nullopt, QWidget* parent = nullptr);
  ~TerminalWindowController() override;

  static std::filesystem::path defaultWorkDirectory();
  // The first executable of: the running bundle's Contents/MacOS/fennowl-agent;
  // fennowl-agent beside the bundle (the build tree the bundle was made in);
  // ~/fennowl/build/fennowl-agent. None when no candidate is executable.
  static std::optional<std::filesystem::path> findAgent();
  static std::vector<std::filesystem::path> agentCandidates(const std::optional<std::filesystem::path>& bundleRoot,
                                                            const std::filesystem::path& home);
  // The agent's arguments after argv[0].
  static std::vector<std::string> agentArguments(const std::filesystem::path& workingDirectory,
                                                 std::uint16_t apiPort);

  TerminalView* terminalView() const { return view_; }
  const std::filesystem::path& workingDirectory() const { return workingDirectory_; }
  std::uint16_t apiPort() const { return apiPort_; }
  // The agent that runs, if one was found.
  const std::optional<std::filesystem::path>& agent() const { return agent_; }

 private:
  void startAgent();

  TerminalView* view_ = nullptr;
  std::filesystem::path workingDirectory_;
  std::uint16_t apiPort_;
  std::optional<std::filesystem::path> agent_;
};

}  // namespace fennowl::app
