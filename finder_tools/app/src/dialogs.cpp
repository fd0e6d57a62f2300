// The modal dialogs and pickers, over the platform's alerts and open panels.
#include "nivola_tools/dialogs.h"

#include <cctype>
#include <charconv>

#include <platform/files.h>
#include <platform/runloop.h>
#include <platform/ui.h>
#include <platform/workspace.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/utf8.h"
#include "workspace_support.h"

namespace nivola_tools {

namespace {

namespace ui = platform::ui;
using Control = ui::DialogControl;
using finder_tools::ToolFailure;

constexpr std::size_t kMaxAlertTextCharacters = 16'000;

// The first `count` characters (code points) of the text.
std::string prefixCharacters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    const auto lead = static_cast<unsigned char>(text[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

ui::DialogResponse alertWith(std::string_view title, std::string_view text, std::vector<std::string> buttons,
                             double width = 0, double height = 0, std::vector<Control> accessory = {},
                             bool scrolls = false) {
  ui::DialogRequest request;
  request.kind = ui::DialogKind::alert;
  request.messageText = std::string(title);
  request.informativeText = std::string(text);
  request.buttons = std::move(buttons);
  request.accessoryWidth = width;
  request.accessoryHeight = height;
  request.accessory = std::move(accessory);
  request.accessoryScrolls = scrolls;
  return ui::runModal(request);
}

// The text of accessory control `index` after the dialog: as edited, or as it was shown.
std::string controlText(const ui::DialogResponse& response, const std::vector<Control>& controls, std::size_t index) {
  if (index < response.texts.size()) return response.texts[index];
  return controls[index].text;
}

std::vector<Path> openPanel(std::string_view title, bool files, bool folders, bool multiple,
                            const std::optional<std::vector<std::string>>& types) {
  ui::DialogRequest request;
  request.kind = ui::DialogKind::openPanel;
  request.messageText = std::string(title);
  request.canChooseFiles = files;
  request.canChooseDirectories = folders;
  request.allowsMultipleSelection = multiple;
  request.treatsPackagesAsDirectories = false;
  request.allowedContentTypes = types;
  const ui::DialogResponse response = ui::runModal(request);
  if (response.button != 0) return {};
  std::vector<Path> urls;
  for (const std::string& url : response.urls) urls.emplace_back(url);
  return urls;
}

std::optional<Path> oneFolder(std::string_view title) {
  std::vector<Path> chosen = openPanel(title, false, true, false, std::nullopt);
  if (chosen.empty()) return std::nullopt;
  return chosen.front();
}

// An optional sign and decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string signedText = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

// White space and line breaks as the system's text trimming knows them: the Unicode space
// separators (the ideographic space U+3000 among them), tab to carriage return, U+0085 and the
// line and paragraph separators.
bool isTrimmed(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that the text encodes as one whole UTF-8 sequence, or nothing.
std::optional<char32_t> codePoint(std::string_view text) {
  if (text.empty() || !nivola::utf8::isValid(text)) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (length != text.size()) return std::nullopt;
  char32_t value = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return value;
}

std::string trimmed(std::string_view text) {
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
      const auto c = codePoint(text.substr(0, length));
      if (c && isTrimmed(*c)) {
        text.remove_prefix(length);
        again = true;
        break;
      }
    }
  }
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
      const auto c = codePoint(text.substr(text.size() - length));
      if (c && isTrimmed(*c)) {
        text.remove_suffix(length);
        again = true;
        break;
      }
    }
  }
  return std::string(text);
}

Control scrollText(double width, double height, std::string text) {
  Control view;
  view.kind = Control::Kind::textView;
  view.width = width;
  view.height = height;
  view.text = std::move(text);
  view.editable = false;
  view.font = "monospaced 12 regular";
  return view;
}

}  // namespace

int alert(std::string_view title, std::string_view text, const std::vector<std::string>& buttons) {
  return alertWith(title, prefixCharacters(text, kMaxAlertTextCharacters), buttons).button;
}

std::optional<std::string> ask(std::string_view title, std::string_view defaultText) {
  std::vector<Control> controls(1);
  controls[0].kind = Control::Kind::textField;
  controls[0].width = 420;
  controls[0].height = 28;
  controls[0].text = std::string(defaultText);
  controls[0].initialFirstResponder = true;
  const auto response = alertWith(title, "", {"继续", "取消"}, 420, 28, controls);
  if (response.button != 0) return std::nullopt;
  return controlText(response, controls, 0);
}

std::vector<Path> pick(std::string_view title, bool folders, bool multiple,
                       const std::optional<std::vector<std::string>>& types, bool includeFolders) {
  return openPanel(title, !folders, folders || includeFolders, multiple, types);
}

std::optional<std::size_t> choose(std::string_view title, const std::vector<std::string>& entries) {
  if (entries.empty()) return std::nullopt;
  std::vector<Control> controls(1);
  controls[0].kind = Control::Kind::popUpButton;
  controls[0].width = 400;
  controls[0].height = 30;
  controls[0].items = entries;
  const auto response = alertWith(title, "", {"继续", "取消"}, 400, 30, controls);
  if (response.button != 0) return std::nullopt;
  if (response.selectedItem < 0 || static_cast<std::size_t>(response.selectedItem) >= entries.size()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(response.selectedItem);
}

std::optional<Path> location(const ToolCore& core, const FinderRequest& request, const std::vector<Path>& items) {
  if (std::optional<Path> folder = core.operationLocation(items, request.target)) return folder;
  return oneFolder("选择操作所在文件夹");
}

std::optional<Path> folderDestination(const ToolCore& core, std::string_view title) {
  std::vector<std::string> kept;
  for (const std::string& favorite : core.load().favorites) {
    // A NUL ends the text the file system sees: such a favourite names nothing.
    if (favorite.find('\0') == std::string::npos && platform::files::itemExists(favorite, true)) {
      kept.push_back(favorite);
    }
  }
  if (!kept.empty()) {
    std::vector<std::string> entries = {"选择其他文件夹…"};
    entries.insert(entries.end(), kept.begin(), kept.end());
    const std::optional<std::size_t> chosen = choose(title, entries);
    if (!chosen) return std::nullopt;
    if (*chosen >= 1) return Path(kept[*chosen - 1]);
  }
  return oneFolder(title);
}

std::optional<std::string> textValue(const FinderRequest& request) {
  if (request.value) return request.value;
  return ask("输入文字", ui::Pasteboard::general().string().value_or(""));
}

std::optional<std::pair<std::string, std::int64_t>> renameOptions() {
  std::vector<Control> controls(4);
  controls[0] = {Control::Kind::textField, 90, 58, 400, 28, "文件 ", {}, true, true, ""};
  controls[1] = {Control::Kind::textField, 90, 14, 150, 28, "1", {}, true, false, ""};
  controls[2] = {Control::Kind::label, 0, 62, 82, 24, "名称前缀", {}, false, false, ""};
  controls[3] = {Control::Kind::label, 0, 18, 82, 24, "起始编号", {}, false, false, ""};
  const auto response = alertWith("批量重命名", "输入名称前缀和起始编号。原文件扩展名会保留，下一步预览全部新名称。",
                                  {"继续预览", "取消"}, 500, 96, controls);
  if (response.button != 0) return std::nullopt;
  const std::optional<std::int64_t> start = decimalInteger(trimmed(controlText(response, controls, 1)));
  if (!start) throw ToolFailure("起始编号必须是整数");
  return std::make_pair(controlText(response, controls, 0), *start);
}

bool confirmFileList(std::string_view title, std::string_view text, const std::vector<Path>& urls,
                     std::string_view button) {
  std::string list;
  for (std::size_t i = 0; i < urls.size(); ++i) list += (i ? "\n\n" : "") + urls[i].string();
  const std::string informative = "共 " + std::to_string(urls.size()) + " 项。" + std::string(text);
  const auto response =
      alertWith(title, informative, {"取消", std::string(button)}, 560, 250, {scrollText(560, 250, list)}, true);
  return response.button == 1;
}

bool confirmRename(const std::vector<RenameStep>& steps) {
  std::string list;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    list += (i ? "\n\n" : "") + steps[i].source.string() + "\n→ " + steps[i].destination.filename().string();
  }
  const std::string informative =
      "共 " + std::to_string(steps.size()) + " 项。请核对全部名称；已有同名文件不会被覆盖。";
  const auto response =
      alertWith("批量重命名预览", informative, {"取消", "确认重命名"}, 560, 300, {scrollText(560, 300, list)}, true);
  return response.button == 1;
}

bool openFiles(const std::vector<Path>& urls, const Path& application) {
  // The completion may come on another thread, or never.
  struct Answer {
    std::mutex mutex;
    std::optional<platform::workspace::Error> error;
    std::atomic<bool> done{false};
  };
  auto answer = std::make_shared<Answer>();
  std::vector<std::string> texts;
  for (const Path& url : urls) texts.push_back(url.string());
  platform::workspace::openURLs(texts, application.string(), platform::workspace::OpenConfiguration{},
                                [answer](std::optional<platform::workspace::RunningApplication>,
                                         std::optional<platform::workspace::Error> error) {
                                  {
                                    std::lock_guard lock(answer->mutex);
                                    answer->error = std::move(error);
                                  }
                                  answer->done = true;
                                });
  using Waited = platform::runloop::RunLoop::Waited;
  const Waited waited = platform::runloop::RunLoop::current().wait([&] { return answer->done.load(); }, 30);
  if (waited == Waited::stopped) return false;
  if (waited == Waited::done) {
    std::lock_guard lock(answer->mutex);
    if (answer->error) throw WorkspaceError(*answer->error);
    return true;
  }
  throw ToolFailure("打开应用超时，请检查系统提示");
}

void reveal(const std::vector<Path>& urls) {
  if (urls.empty()) return;
  std::vector<std::string> texts;
  for (const Path& url : urls) texts.push_back(url.string());
  // The Finder selects them in a window of its own; its answer is not waited for.
  platform::workspace::OpenConfiguration configuration;
  configuration.addsToRecentItems = false;
  platform::workspace::openURLs(texts, finderApplicationPath(), configuration, [](auto, auto) {});
}

}  // namespace nivola_tools
