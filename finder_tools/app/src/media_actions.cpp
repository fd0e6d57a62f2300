// The branches of the image and text tools, the screen capture, the hand-offs to two outside
// applications and the menu preferences.
#include <memory>

#include <platform/appkit.h>
#include <platform/files.h>
#include <platform/images.h>
#include <platform/ui.h>
#include <platform/workspace.h>

#include "base/url.h"
#include "finder_tools/actions.h"
#include "finder_tools/menu_preferences.h"
#include "nivola_tools/dialogs.h"
#include "nivola_tools/dispatcher.h"
#include "nivola_tools/panel_closer.h"
#include "workspace_support.h"

namespace nivola_tools {

namespace {

namespace appkit = platform::appkit;
namespace files = platform::files;
namespace workspace = platform::workspace;
using finder_tools::ActionFamily;
using finder_tools::ToolCore;
using finder_tools::ToolFailure;

// The translation pages: HTTPS, the site's root path, the text only ever in query and fragment.
constexpr std::string_view kBaiduTranslate = "https://fanyi.baidu.com/";
constexpr std::string_view kGoogleTranslate = "https://translate.google.com/";

std::string lastComponent(const Path& path) {
  std::string name = path.filename().string();
  return name.empty() ? path.string() : name;
}

std::string convert(ToolCore& core, const ActionCall& call) {
  reveal(core.convert(call.selection, call.request.action));
  return completionMessage(call);
}

std::string iconSets(ToolCore& core, const ActionCall& call) {
  const std::string& action = call.request.action;
  std::vector<Path> results;
  for (const Path& item : call.selection)
    results.push_back(core.iconset(item, action == "ios-iconset", action == "icns"));
  reveal(results);
  return completionMessage(call);
}

std::string wallpaper(ToolCore& core, const ActionCall& call) {
  const Path& picture = call.selection.front();
  if (appkit::screenList()->empty()) throw ToolFailure("没有可用屏幕");
  core.image(picture);
  if (const auto error = workspace::setDesktopImageURL(fileURL(picture.string()), 0)) throw WorkspaceError(*error);
  return completionMessage(call);
}

std::string pinImage(ToolCore& core, const ActionCall& call) {
  const Path& item = call.selection.front();
  std::shared_ptr<platform::images::Bitmap> image;
  try {
    image = std::make_shared<platform::images::Bitmap>(core.image(item));
  } catch (const std::exception&) {
    throw ToolFailure("无法读取图片");
  }
  appkit::Window::Options options;
  options.frame = {160, 200, 420, 320};
  options.styleMask = appkit::style::titled | appkit::style::closable | appkit::style::resizable;
  options.level = appkit::floatingWindowLevel;
  options.collectionBehavior = appkit::collection::canJoinAllSpaces | appkit::collection::fullScreenAuxiliary;
  options.visible = false;
  const std::shared_ptr<appkit::Window> panel = appkit::Window::create(options);
  panel->setTitle(lastComponent(item));
  const auto view = appkit::ImageView::create(image);
  view->setImageScaling(appkit::ImageView::Scaling::proportionallyUpOrDown);
  view->setFrame({0, 0, 420, 320});
  panel->setContentView(view);
  const auto closer = std::make_shared<PanelCloser>();
  panel->setDelegate(closer);
  appkit::runModalForWindow(panel);
  return completionMessage(call);
}

std::string annotate(ToolCore& core, const ActionCall& call) {
  const std::optional<std::string> preview = applicationURL("com.apple.Preview");
  if (!preview) throw ToolFailure("找不到预览应用");
  std::vector<Path> copies;
  for (const Path& item : call.selection) {
    const std::string name = lastComponent(item);
    const std::string extension = files::pathExtension(name);
    const std::string stem = extension.empty() ? name : name.substr(0, name.size() - extension.size() - 1);
    // Read and copied in the item's folder as it is held once: no link others could have put on
    // the way is followed.
    const files::HeldItem held = files::holdItem(item.string());
    const files::HeldItem copy =
        held.sibling(core.unique(held.heldFolderPath(), stem + " 标注." + extension).filename().string());
    files::copyItem(held, copy);
    copies.push_back(copy.path());
  }
  if (!openFiles(copies, *preview)) return cancelled;
  return "已打开副本，请在“预览”中选择标记工具栏";
}

std::string translate(ToolCore&, const ActionCall& call) {
  const bool baidu = call.request.action == "translate-baidu";
  const std::optional<std::string> text = textValue(call.request);
  if (!text || text->empty()) return cancelled;
  const std::string site = baidu ? "百度" : "Google";
  if (alert("打开在线翻译", "选中的文字将发送到" + site + "的翻译网页。", {"打开", "取消"}) != 0) return cancelled;
  std::string address(baidu ? kBaiduTranslate : kGoogleTranslate);
  address += "?text=" + nivola::url::percentEncode(*text, nivola::url::Keep::unreserved) + "&sl=auto&tl=zh-CN";
  if (baidu) address += "#auto/zh/" + nivola::url::percentEncode(*text, nivola::url::Keep::path);
  workspace::openURL(address);
  return "已打开翻译网页";
}

std::string qrCode(ToolCore& core, const ActionCall& call) {
  const std::optional<std::string> text = textValue(call.request);
  if (!text) return cancelled;
  const std::vector<Path> folders = pick("保存二维码到…", true, false, std::nullopt, false);
  if (folders.empty()) return cancelled;
  const Path url = core.qr(*text, folders.front());
  // Only a file that reads back as a picture goes on the pasteboard, read where it was written
  // (no link others could have put on the way followed); otherwise nothing was copied.
  files::BoundedRead written;
  try {
    const files::HeldItem held = files::holdItem(url.string());
    written = files::readBoundedAt(held.folder(), held.name(),
                                   {.cap = platform::ui::Pasteboard::kMaxImageBytes, .noFollow = true});
  } catch (const files::FileError&) {
    written = {};
  }
  bool copied = false;
  if (written && platform::images::probe(written.data)) {
    platform::ui::Pasteboard pasteboard = platform::ui::Pasteboard::general();
    pasteboard.clearContents();
    copied = pasteboard.writeImage(written.data);
  }
  reveal({url});
  if (!copied) throw ToolFailure("二维码已保存，但无法写入剪贴板");
  return "二维码已保存并拷贝";
}

std::string screenshot(ToolCore& core, const ActionCall&) {
  const std::vector<Path> folders = pick("截图保存到…", true, false, std::nullopt, false);
  if (folders.empty()) return cancelled;
  // The capture tool writes where nobody else can, and the picture goes into the folder as it is
  // held once: no link others could have put on its path is followed.
  const files::HeldItem into = files::holdItem(core.unique(folders.front(), "截图.png").string());
  const files::PrivateFolder work;
  const Path made(work.item("截图.png"));
  core.process("/usr/sbin/screencapture", {"-i", made.string()}, std::nullopt);
  if (!files::itemExists(made.string(), false)) return cancelled;
  const Path file = core.putInPlace(made, into, "截图.png");
  reveal({file});
  return "截图已保存";
}

std::string handOff(ToolCore&, const ActionCall& call) {
  const bool ishot = call.request.action == "ishot";
  const std::string name = ishot ? "iShot" : "FastZip";
  std::optional<std::string> application = applicationURL(ishot ? "com.better365.ishot" : "com.better365.FastZip");
  if (!application) {
    for (const std::string& candidate : {platform::files::fixedSystemPath("/Applications/" + name + ".app"),
                                         files::joinPath(files::homeDirectory(), "Applications/" + name + ".app")}) {
      if (files::itemExists(candidate, false)) {
        application = candidate;
        break;
      }
    }
  }
  if (!application) {
    throw ToolFailure("请先安装 " + name +
                      "，或使用“指定应用打开”选取该应用。此入口调用已安装应用，不包含其专有授权功能。");
  }
  if (!openFiles(call.selection, *application)) return cancelled;
  return completionMessage(call);
}

}  // namespace

void PanelCloser::windowWillClose(appkit::Window&) { appkit::stopModal(); }

void addMediaActions(ActionHandlers& handlers) {
  const auto add = [&](std::string_view action, finder_tools::ActionHandler handler) {
    handlers.add(ActionFamily::media, action, std::move(handler));
  };
  add("png", convert);
  add("jpeg", convert);
  add("webp", convert);
  add("icns", iconSets);
  add("mac-iconset", iconSets);
  add("ios-iconset", iconSets);
  add("wallpaper", wallpaper);
  add("pin-image", pinImage);
  add("annotate", annotate);
  add("translate-baidu", translate);
  add("translate-google", translate);
  add("qrcode", qrCode);
  add("screenshot", screenshot);
  add("ishot", handOff);
  add("fastzip", handOff);
}

}  // namespace nivola_tools
