// The key latency benchmark's reference program: what any process doing the bare librime work
// for a key over pipes pays, without the Engine or a JSON library. It deploys the prebuilt data
// into its own user folder and starts librime as the engine does, prints a ready line, then
// answers each request line with the bare calls the benchmark's "librime raw" row makes
// (process_key, get_commit, get_context, get_input, get_caret_pos, get_option, switching schema
// where the typing changes language) and a reply line written by hand from what they returned,
// about the size of the host's.
//   key_latency_reference <application data root> <user data folder>
// Requests: {"id":N,"key":K,"method":"key"|"english-key"} and {"id":N,"method":"clear"}.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <rime_api.h>

#include "bare_rime.h"
#include "engine/module_list.h"

namespace {

namespace fs = std::filesystem;

// The prebuilt tables and settings, one level deep, as the engine's first start copies them.
void deploy(const fs::path& source, const fs::path& target) {
  fs::create_directories(target);
  for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
    if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), target / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
  }
}

// The integer after `"name":`, or `fallback`.
long long numberAfter(std::string_view line, std::string_view name, long long fallback) {
  const std::size_t at = line.find(name);
  if (at == std::string_view::npos) return fallback;
  return std::strtoll(line.data() + at + name.size(), nullptr, 10);
}

void appendQuoted(std::string& out, const char* text) {
  out += '"';
  for (const char* p = text ? text : ""; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

bool writeAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class Reference {
 public:
  explicit Reference(RimeApi* api) : api_(api), session_(api->create_session()) {
    if (session_ == 0 || !api_->select_schema(session_, "orvane")) throw std::runtime_error("no session");
    api_->set_option(session_, "incognito_mode", True);
  }
  ~Reference() { api_->destroy_session(session_); }

  // The reply line (with its newline) to one request line.
  const std::string& answer(std::string_view line) {
    reply_.clear();
    reply_ += "{\"id\":";
    reply_ += std::to_string(numberAfter(line, "\"id\":", 0));
    reply_ += ",\"ok\":true,\"result\":{";
    if (line.find("\"method\":\"clear\"") != std::string_view::npos) {
      api_->clear_composition(session_);
      reply_ += "\"handled\":true}}\n";
      return reply_;
    }
    const bool english = line.find("\"method\":\"english-key\"") != std::string_view::npos;
    const auto start = std::chrono::steady_clock::now();
    if (english != english_) {
      api_->select_schema(session_, english ? "orvane_english_words" : "orvane");
      api_->set_option(session_, "incognito_mode", True);
      english_ = english;
    }
    const bool handled = api_->process_key(session_, static_cast<int>(numberAfter(line, "\"key\":", 0)), 0);
    RimeCommit commit{};
    RIME_STRUCT_INIT(RimeCommit, commit);
    const bool committed = api_->get_commit(session_, &commit);
    RimeContext context{};
    RIME_STRUCT_INIT(RimeContext, context);
    const bool composing = api_->get_context(session_, &context);
    const char* input = api_->get_input(session_);
    const std::size_t caret = api_->get_caret_pos(session_);
    const bool incognito = api_->get_option(session_, "incognito_mode");
    // The bare librime time, as the host reports its engine's.
    const double latencyMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    reply_ += "\"commit\":";
    appendQuoted(reply_, committed ? commit.text : "");
    reply_ += ",\"candidates\":[";
    if (composing) {
      for (int i = 0; i < context.menu.num_candidates; ++i) {
        if (i > 0) reply_ += ',';
        reply_ += "{\"comment\":";
        appendQuoted(reply_, context.menu.candidates[i].comment);
        reply_ += ",\"index\":" + std::to_string(i) + ",\"text\":";
        appendQuoted(reply_, context.menu.candidates[i].text);
        reply_ += '}';
      }
      reply_ += "],\"preedit\":";
      appendQuoted(reply_, context.composition.preedit);
      reply_ += ",\"page\":" + std::to_string(context.menu.page_no) +
                ",\"pageSize\":" + std::to_string(context.menu.page_size) +
                ",\"highlightedIndex\":" + std::to_string(context.menu.highlighted_candidate_index) +
                ",\"isLastPage\":" + (context.menu.is_last_page ? "true" : "false");
    } else {
      reply_ += "],\"preedit\":\"\"";
    }
    if (committed) api_->free_commit(&commit);
    if (composing) api_->free_context(&context);
    reply_ += ",\"input\":";
    appendQuoted(reply_, input);
    reply_ += ",\"inputCaret\":" + std::to_string(caret);
    reply_ += ",\"learningEnabled\":";
    reply_ += incognito ? "false" : "true";
    reply_ += ",\"latencyMs\":" + std::to_string(latencyMs);
    reply_ += ",\"handled\":";
    reply_ += handled ? "true" : "false";
    reply_ += ",\"revision\":" + std::to_string(++revision_) + "}}\n";
    return reply_;
  }

 private:
  RimeApi* api_;
  RimeSessionId session_;
  bool english_ = false;
  unsigned long long revision_ = 0;
  std::string reply_;
};

int serve(const fs::path& appRoot, const fs::path& user) {
  deploy(appRoot / "data" / "build", user / "build");
  const fs::path logs = user / "logs";
  fs::create_directories(logs);
  const std::string shared = (appRoot / "data").string(), userDir = user.string(), logDir = logs.string();
  RimeApi* api = bench::startBareRime(shared, userDir, logDir);
  int status = 0;
  {
    Reference reference(api);
    if (!writeAll("{\"event\":\"ready\"}\n")) return 1;
    // One read for whatever has arrived, one write per reply line, as the host does.
    std::string pending;
    char buffer[65536];
    for (;;) {
      const std::size_t end = pending.find('\n');
      if (end != std::string::npos) {
        const bool written = writeAll(reference.answer(std::string_view(pending).substr(0, end)));
        pending.erase(0, end + 1);
        if (!written) {
          status = 1;
          break;
        }
        continue;
      }
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }
  api->finalize();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: key_latency_reference <application data root> <user data folder>\n");
    return 2;
  }
  try {
    return serve(fs::absolute(argv[1]), fs::absolute(argv[2]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "key_latency_reference: %s\n", e.what());
    return 1;
  }
}
