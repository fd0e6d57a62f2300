// The "varpage" librime module: replaces librime's "selector" so that a client may size the
// pages of one session through a resolver. Without one, pages hold the schema's page size, as
// with librime's own selector. Every decision is published in the context properties
// "varpage.index" and "varpage.source" of a session that has a resolver.
#include "varpage_module.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <glog/logging.h>
#include <rime/component.h>
#include <rime/composition.h>
#include <rime/context.h>
#include <rime/engine.h>
#include <rime/key_event.h>
#include <rime/menu.h>
#include <rime/registry.h>
#include <rime/schema.h>
#include <rime/service.h>
#include <rime/switcher.h>
#include <rime/ticket.h>

#include "base/keysyms.h"
#include "engine/rime_module.h"

namespace rime {
namespace varpage {
namespace {

struct Entry {
  uint64_t session_id = 0;
  std::weak_ptr<Session> session;  // expired once librime destroyed the session
  rime_varpage_resolver resolver = nullptr;
  void* user_data = nullptr;
};

struct Table {
  std::mutex mutex;
  std::map<Context*, Entry> entries;
  std::map<uint64_t, Context*> sessions;
  std::map<Context*, Context*> switchers;  // switcher context -> context of its engine
};

// Never freed: selectors and clients may still call in while the process exits.
Table& table() {
  static Table* instance = new Table;
  return *instance;
}

enum class PageStatus { kResolver = 0, kFixed = 1, kNone = 2 };

struct ResolvedPage {
  uint64_t start = 0;
  uint64_t size = 0;
  PageStatus status = PageStatus::kFixed;
};

// Removes an entry whose session is gone, with its sessions row when that still points here.
void eraseEntry(Table& t, std::map<Context*, Entry>::iterator it) {
  auto row = t.sessions.find(it->second.session_id);
  if (row != t.sessions.end() && row->second == it->first) t.sessions.erase(row);
  t.entries.erase(it);
}

// Caller holds the lock. Null when absent or expired (the expired entry is dropped).
Entry* find(Table& t, Context* context) {
  auto it = t.entries.find(context);
  if (it == t.entries.end()) return nullptr;
  if (it->second.session.expired()) {
    eraseEntry(t, it);
    return nullptr;
  }
  return &it->second;
}

void dropExpired(Table& t) {
  for (auto it = t.entries.begin(); it != t.entries.end();) {
    auto next = std::next(it);
    if (it->second.session.expired()) eraseEntry(t, it);
    it = next;
  }
}

std::optional<Entry> lookUp(Context* context) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (Entry* entry = find(t, context)) return *entry;
  return std::nullopt;
}

// An unchanged value is not written again, so it fires no property notification.
void writeProperty(Context* context, const char* name, const std::string& value) {
  if (context->get_property(name) != value) context->set_property(name, value);
}

void unpublish(Context* context) {
  writeProperty(context, kIndexProperty, "");
  writeProperty(context, kSourceProperty, "");
}

void publishDecision(Context* context, size_t index, bool fromResolver) {
  if (!lookUp(context)) return;
  writeProperty(context, kIndexProperty, std::to_string(index));
  if (fromResolver) writeProperty(context, kSourceProperty, kSourceClient);
}

size_t currentIndex(Context* context) {
  const Composition& composition = context->composition();
  return composition.empty() ? 0 : composition.back().selected_index;
}

bool hasMenu(Context* context) {
  const Composition& composition = context->composition();
  return !composition.empty() && composition.back().menu;
}

bool candidateExists(Context* context, uint64_t index) {
  if (index == std::numeric_limits<uint64_t>::max()) return false;
  return context->composition().back().menu->Prepare(index + 1) > index;
}

// librime 1.8.5 has no Context::Highlight: the same over the composition. The index is clamped
// to the last candidate, and the update notifier fires only when the selection changed.
void highlight(Context* context, size_t index) {
  Composition& composition = context->composition();
  if (composition.empty() || !composition.back().menu) return;
  Segment& segment = composition.back();
  const size_t count = segment.menu->Prepare(index + 1);
  if (count == 0) return;
  if (index >= count) index = count - 1;
  if (segment.selected_index == index) return;
  segment.selected_index = index;
  context->update_notifier()(context);
}

size_t highlightAndTag(Context* context, size_t index) {
  highlight(context, index);
  Composition& composition = context->composition();
  if (composition.empty()) return index;
  composition.back().tags.insert(kPagingTag);
  return composition.back().selected_index;
}

ResolvedPage resolvePage(Schema* schema, Context* context, uint64_t index, bool useResolver) {
  ResolvedPage page;
  if (!hasMenu(context)) return page;
  std::optional<Entry> entry;
  if (useResolver) entry = lookUp(context);
  const an<Menu>& menu = context->composition().back().menu;
  if (!candidateExists(context, index)) {
    if (entry) page.status = PageStatus::kNone;
    return page;
  }
  if (entry) {
    // Called without the lock: a resolver may bind or clear resolvers itself.
    rime_varpage_page answer{};
    const bool accepted = entry->resolver(entry->user_data, entry->session_id, index, &answer);
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    page.status = PageStatus::kNone;
    if (accepted && answer.size >= 1 && answer.start <= max - answer.size &&
        menu->Prepare(answer.start + answer.size) >= answer.start + answer.size) {
      page = {answer.start, answer.size, PageStatus::kResolver};
    }
    return page;
  }
  const int pageSize = schema ? schema->page_size() : 0;
  page.size = pageSize >= 2 ? static_cast<uint64_t>(pageSize) : 1;
  page.start = index / page.size * page.size;
  return page;
}

}  // namespace

bool NextPage(Schema* schema, Context* context, bool useResolver) {
  if (!hasMenu(context)) return false;
  const size_t cur = currentIndex(context);
  const ResolvedPage page = resolvePage(schema, context, cur, useResolver);
  const bool cycle = schema && schema->page_down_cycle();
  if (page.status == PageStatus::kResolver) {
    const uint64_t nextStart = page.start + page.size;
    if (candidateExists(context, nextStart)) {
      const ResolvedPage next = resolvePage(schema, context, nextStart, useResolver);
      if (next.status == PageStatus::kResolver) {
        const uint64_t offset = cur > page.start ? cur - page.start : 0;
        const size_t index = highlightAndTag(context, next.start + std::min(next.size - 1, offset));
        publishDecision(context, index, true);
      }
    } else if (cycle) {
      publishDecision(context, highlightAndTag(context, 0), true);
    }
  } else if (page.status == PageStatus::kFixed) {
    if (candidateExists(context, page.start + page.size)) {
      publishDecision(context, highlightAndTag(context, cur + page.size), false);
    } else if (cycle) {
      publishDecision(context, highlightAndTag(context, 0), false);
    }
  }
  return true;
}

bool PreviousPage(Schema* schema, Context* context, bool useResolver) {
  if (context->composition().empty()) return false;
  const size_t cur = currentIndex(context);
  const ResolvedPage page = resolvePage(schema, context, cur, useResolver);
  if (page.status == PageStatus::kResolver) {
    if (page.start == 0) {
      publishDecision(context, highlightAndTag(context, 0), true);
    } else {
      const ResolvedPage previous = resolvePage(schema, context, page.start - 1, useResolver);
      if (previous.status == PageStatus::kResolver) {
        const uint64_t offset = cur > page.start ? cur - page.start : 0;
        const size_t index = highlightAndTag(context, previous.start + std::min(previous.size - 1, offset));
        publishDecision(context, index, true);
      }
    }
  } else if (page.status == PageStatus::kFixed) {
    publishDecision(context, highlightAndTag(context, cur >= page.size ? cur - page.size : 0), false);
  }
  return true;
}

bool SelectCandidateAt(Schema* schema, Context* context, int32_t slot, bool useResolver) {
  if (slot < 0 || context->composition().empty()) return false;
  const ResolvedPage page = resolvePage(schema, context, currentIndex(context), useResolver);
  if (page.status == PageStatus::kNone || static_cast<uint64_t>(slot) >= page.size) return false;
  return context->Select(page.start + static_cast<uint64_t>(slot));
}

void OnContextChanged(Context* context) {
  Table& t = table();
  bool bound = false;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    dropExpired(t);
    bound = find(t, context) != nullptr;
  }
  if (!bound) return;
  if (context->composition().empty()) {
    unpublish(context);
  } else {
    writeProperty(context, kIndexProperty, std::to_string(currentIndex(context)));
  }
}

void PublishSwitcherContext(Context* switcherContext, Context* engineContext) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.switchers[switcherContext] = engineContext;
}

void UnpublishSwitcherContext(Context* switcherContext) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.switchers.erase(switcherContext);
}

bool SetResolver(uint64_t sessionId, rime_varpage_resolver resolver, void* userData) {
  if (!resolver) return false;
  an<Session> session = Service::instance().GetSession(static_cast<SessionId>(sessionId));
  if (!session || !session->context()) return false;
  Context* context = session->context();
  Table& t = table();
  {
    // While the schema switcher is shown the session's context is the switcher's: bind the
    // engine behind it, whose menus the resolver is meant for.
    std::lock_guard<std::mutex> lock(t.mutex);
    auto switcher = t.switchers.find(context);
    if (switcher != t.switchers.end()) context = switcher->second;
  }
  std::lock_guard<std::mutex> lock(t.mutex);
  dropExpired(t);
  for (auto it = t.sessions.begin(); it != t.sessions.end();) {
    auto next = std::next(it);
    if (it->second == context && it->first != sessionId) t.sessions.erase(it);
    it = next;
  }
  auto row = t.sessions.find(sessionId);
  if (row != t.sessions.end() && row->second != context) t.entries.erase(row->second);
  t.sessions[sessionId] = context;
  Entry& entry = t.entries[context];
  if (entry.session_id != sessionId || entry.session.expired()) entry = Entry{};
  entry.session_id = sessionId;
  entry.session = session;
  entry.resolver = resolver;
  entry.user_data = userData;
  return true;
}

bool ClearResolver(uint64_t sessionId) {
  Table& t = table();
  Context* context = nullptr;
  an<Session> alive;  // keeps the session, and so the context, while unpublishing
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto row = t.sessions.find(sessionId);
    if (row == t.sessions.end()) return false;
    context = row->second;
    t.sessions.erase(row);
    auto entry = t.entries.find(context);
    if (entry != t.entries.end()) {
      alive = entry->second.session.lock();
      t.entries.erase(entry);
    }
  }
  if (alive) unpublish(context);
  return true;
}

void Reset() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.entries.clear();
  t.sessions.clear();
  t.switchers.clear();
}

}  // namespace varpage

VarPageSelector::VarPageSelector(const Ticket& ticket) : Selector(ticket) {
  // Constructed while the switcher is being built, so the cast sees the switcher.
  if (auto* switcher = dynamic_cast<Switcher*>(ticket.engine)) {
    switcher_ = true;
    if (switcher->attached_engine()) {
      varpage::PublishSwitcherContext(switcher->context(), switcher->attached_engine()->context());
    }
  }
  if (engine_ && engine_->context()) {
    context_ = engine_->context();
    update_connection_ = context_->update_notifier().connect([](Context* ctx) { varpage::OnContextChanged(ctx); });
    select_connection_ = context_->select_notifier().connect([](Context* ctx) { varpage::OnContextChanged(ctx); });
  }
}

VarPageSelector::~VarPageSelector() {
  update_connection_.disconnect();
  select_connection_.disconnect();
  if (switcher_ && engine_) varpage::UnpublishSwitcherContext(engine_->context());
}

bool VarPageSelector::TurnPreviousPage(Context* context) {
  return varpage::PreviousPage(engine_->schema(), context, !switcher_);
}

bool VarPageSelector::TurnNextPage(Context* context) {
  return varpage::NextPage(engine_->schema(), context, !switcher_);
}

bool VarPageSelector::SelectSlot(Context* context, int32_t slot) {
  return varpage::SelectCandidateAt(engine_->schema(), context, slot, !switcher_);
}

ProcessResult VarPageSelector::ProcessKeyEvent(const KeyEvent& keyEvent) {
  if (keyEvent.release() || keyEvent.alt() || keyEvent.super()) return kNoop;
  Context* context = engine_->context();
  Composition& composition = context->composition();
  if (composition.empty() || !composition.back().menu || composition.back().HasTag("raw")) return kNoop;

  int table = context->get_option("_vertical") ? Vertical : Horizontal;
  if (context->get_option("_linear") || context->get_option("_horizontal")) table += Linear;
  Keymap& keymap = get_keymap(table);
  auto binding = keymap.find(keyEvent);
  if (binding != keymap.end() && binding->second) {
    const HandlerPtr action = binding->second;
    bool done = false;
    if (action == &Selector::PreviousPage) {
      done = TurnPreviousPage(context);
    } else if (action == &Selector::NextPage) {
      done = TurnNextPage(context);
    } else {
      done = (this->*action)(context);
    }
    if (done) return kAccepted;
  }

  const int code = keyEvent.keycode();
  int slot = -1;
  const std::string& selectKeys = engine_->schema()->select_keys();
  if (!selectKeys.empty() && !keyEvent.ctrl() && code >= 0x20 && code <= 0x7e) {
    const size_t position = selectKeys.find(static_cast<char>(code));
    if (position == std::string::npos) return kNoop;
    slot = static_cast<int>(position);
  } else if (code >= '0' && code <= '9') {
    slot = (code - '0' + 9) % 10;
  } else if (code >= nivola::keysym::kKeypad0 && code <= nivola::keysym::kKeypad9) {
    slot = (code - nivola::keysym::kKeypad0 + 9) % 10;
  } else {
    return kNoop;
  }
  SelectSlot(context, slot);
  return kAccepted;
}

}  // namespace rime

namespace {

void rime_varpage_initialize() {
  LOG(INFO) << "registering component from module 'varpage'.";
  // Replaces the selector of librime's standard modules, which initialize before this one.
  rime::Registry::instance().Register("selector", new rime::Component<rime::VarPageSelector>);
}

void rime_varpage_finalize() { rime::varpage::Reset(); }

Bool setResolver(uint64_t sessionId, rime_varpage_resolver resolver, void* userData) {
  return rime::varpage::SetResolver(sessionId, resolver, userData) ? True : False;
}

Bool clearResolver(uint64_t sessionId) { return rime::varpage::ClearResolver(sessionId) ? True : False; }

RimeCustomApi* getApi() {
  static rime_varpage_api api{};
  static std::once_flag filled;
  std::call_once(filled, [] {
    RIME_STRUCT_INIT(rime_varpage_api, api);
    api.set_resolver = setResolver;
    api.clear_resolver = clearResolver;
  });
  return reinterpret_cast<RimeCustomApi*>(&api);
}

}  // namespace

ORVANE_RIME_MODULE(varpage, rime_varpage_initialize, rime_varpage_finalize, getApi)
