#include "rime_session_ops.h"

#include <cstdint>

#include <rime/composition.h>
#include <rime/context.h>
#include <rime/menu.h>
#include <rime/schema.h>
#include <rime/service.h>

namespace orvane::rimeops {

namespace {

rime::Context* contextOf(std::uint64_t session, rime::Schema** schema = nullptr) {
  auto s = rime::Service::instance().GetSession(static_cast<rime::SessionId>(session));
  if (!s) return nullptr;
  // The service keeps the session alive; the raw pointers stay valid for this call.
  if (schema) *schema = s->schema();
  return s->context();
}

}  // namespace

bool setInput(std::uint64_t session, const std::string& input) {
  rime::Context* ctx = contextOf(session);
  if (!ctx) return false;
  ctx->set_input(input);
  return true;
}

bool changePage(std::uint64_t session, bool backward) {
  rime::Schema* schema = nullptr;
  rime::Context* ctx = contextOf(session, &schema);
  if (!ctx || !schema || !ctx->HasMenu()) return false;
  const std::size_t pageSize = schema->page_size() > 0 ? static_cast<std::size_t>(schema->page_size()) : 1;
  rime::Segment& segment = ctx->composition().back();
  const std::size_t current = segment.selected_index;
  std::size_t index;
  if (backward) {
    if (current < pageSize) {
      // Already on the first page.
      return false;
    }
    index = current - pageSize;
  } else {
    index = current + pageSize;
    const std::size_t pageStart = index / pageSize * pageSize;
    if (segment.menu->Prepare(pageStart + 1) <= pageStart) return false;
    const std::size_t available = segment.menu->Prepare(index + 1);
    if (index >= available) index = available - 1;
  }
  segment.selected_index = index;
  segment.tags.insert("paging");
  ctx->update_notifier()(ctx);
  return true;
}

bool highlightCandidate(std::uint64_t session, std::size_t index) {
  rime::Context* ctx = contextOf(session);
  if (!ctx || !ctx->HasMenu()) return false;
  rime::Segment& segment = ctx->composition().back();
  const std::size_t wanted = index < SIZE_MAX ? index + 1 : index;
  const std::size_t available = segment.menu->Prepare(wanted);
  if (available == 0) return false;
  const std::size_t target = index < available ? index : available - 1;
  if (segment.selected_index != target) {
    segment.selected_index = target;
    ctx->update_notifier()(ctx);
  }
  return true;
}

}  // namespace orvane::rimeops
