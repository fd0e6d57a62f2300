#pragma once
// The candidate window of one input session: composed from the session's view on every update,
// placed at the client's caret, and the target of its cells, page buttons, expand button and
// scroll wheel. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "candidate_window/candidate_skin.h"
#include "candidate_window/candidate_views.h"
#include "input_session/input_session.h"

namespace orvane {

class QKCandidatePanel : public QKCandidateWindow,
                         public QKCandidatePaging,
                         public std::enable_shared_from_this<QKCandidatePanel> {
 public:
  // sharedFolder holds the preferences file (and the skin selection); resourceFolder the bundle's
  // resources. Installs itself as the session's candidate window.
  static std::shared_ptr<QKCandidatePanel> attach(const std::shared_ptr<QKInputSession>& session,
                                                  std::string sharedFolder, std::string resourceFolder);

  void show(const QKInputSession& session, const Client& client) override;
  void orderOut() override;

  // The session's actions behind the controls.
  bool validPanelSender(const std::shared_ptr<appkit::View>& sender) const;
  void candidate(const std::shared_ptr<appkit::View>& sender);
  void previous(const std::shared_ptr<appkit::View>& sender);
  void next(const std::shared_ptr<appkit::View>& sender);
  void expand(const std::shared_ptr<appkit::View>& sender);
  void candidateScroll(const std::shared_ptr<appkit::View>& sender, bool backward) override;

  // The window once created (null before the first composition shown).
  std::shared_ptr<appkit::Window> window() const { return window_; }
  std::shared_ptr<QKCandidateSurface> surface() const;

 private:
  QKCandidatePanel(std::weak_ptr<QKInputSession> session, std::string sharedFolder, std::string resourceFolder)
      : session_(std::move(session)),
        sharedFolder_(std::move(sharedFolder)),
        resourceFolder_(std::move(resourceFolder)) {}
  void hide();
  // The session, when it may act on a control: active, with a client, secure input off.
  std::shared_ptr<QKInputSession> actingSession() const;

  // ---- the steps of show ----
  // What one window build has worked out so far.
  struct Build {
    const QKInputSession& session;
    bool grid = false;
    bool dark = false;
    bool decorated = false;
    int fontSize = 18;
    graphics::Font font{};
    std::vector<std::string> texts{};
    // Each candidate's text height as the layout measured it: (text width, height).
    std::vector<std::pair<double, double>> heights{};
    QKCandidateLayout layout{};
  };
  using Action = void (QKCandidatePanel::*)(const std::shared_ptr<appkit::View>&);
  using Route = std::function<void(const std::shared_ptr<appkit::View>&)>;
  // The texts of the page shown or of the expanded grid page.
  static const std::vector<std::string>& candidatesOf(const QKInputSession& session);
  static appkit::Rect caretOf(const Client& client);
  static const appkit::Screen& screenAt(const std::vector<appkit::Screen>& screens, const appkit::Rect& caret);
  void makeWindow();
  // Sets the window's appearance; answers whether it is dark.
  bool applyTheme(const std::string& theme);
  // The geometry of the build's candidates, measured or remembered.
  void layOut(const appkit::Rect& visible, Build& build);
  // The content view at the layout's size, emptied of the last build's controls and labels.
  std::shared_ptr<QKCandidateSurface> surfaceFor(const QKCandidateLayout& layout);
  void describe(QKCandidateSurface& surface, const Build& build, const std::shared_ptr<const QKSkin>& skin);
  // A control's action, reaching the panel while it lives.
  Route route(Action action);
  void addCandidates(QKCandidateSurface& surface, const Build& build);
  void addControls(QKCandidateSurface& surface, const Build& build);
  void place(const appkit::Rect& caret, const appkit::Rect& visible, const QKCandidateLayout& layout);
  void playEntrance(const QKInputSession& session, QKCandidateSurface& surface);

  std::weak_ptr<QKInputSession> session_;
  std::string sharedFolder_;
  std::string resourceFolder_;
  std::shared_ptr<appkit::Window> window_;
  struct LaidOut {
    QKCandidateLayout layout;
    std::vector<std::pair<double, double>> heights;
  };
  std::unordered_map<std::string, LaidOut> layouts_;
};

// The window's accessibility label and page button labels.
inline constexpr const char* kCandidateWindowLabel = "Orvane输入候选词";

}  // namespace orvane
