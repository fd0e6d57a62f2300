#pragma once
// The "varpage" librime module: a candidate selector whose pages a client may size per session
// through a page resolver, reached by librime's module lookup (find_module("varpage")->get_api).
#include <cstddef>
#include <cstdint>

#include <rime/common.h>
#include <rime/gear/selector.h>
#include <rime_api.h>

extern "C" {

typedef struct rime_varpage_page_t {
  uint64_t start;  // index of the page's first candidate in the whole list
  uint64_t size;   // candidates on the page
} rime_varpage_page;

// Fills `page` (zeroed by the caller) with the page holding candidate `index`; false refuses.
typedef bool (*rime_varpage_resolver)(void* user_data, uint64_t session_id, uint64_t index, rime_varpage_page* page);

typedef struct rime_varpage_api_t {
  int data_size;
  Bool (*set_resolver)(uint64_t session_id, rime_varpage_resolver resolver, void* user_data);
  Bool (*clear_resolver)(uint64_t session_id);
} rime_varpage_api;

void rime_require_module_varpage();
}

namespace rime {

namespace varpage {

inline constexpr const char* kIndexProperty = "varpage.index";
inline constexpr const char* kSourceProperty = "varpage.source";
inline constexpr const char* kSourceClient = "client";
inline constexpr const char* kPagingTag = "paging";

bool SetResolver(uint64_t session_id, rime_varpage_resolver resolver, void* user_data);
bool ClearResolver(uint64_t session_id);
void Reset();

bool NextPage(Schema* schema, Context* context, bool use_resolver);
bool PreviousPage(Schema* schema, Context* context, bool use_resolver);
bool SelectCandidateAt(Schema* schema, Context* context, int32_t slot, bool use_resolver);

void OnContextChanged(Context* context);
void PublishSwitcherContext(Context* switcher_context, Context* engine_context);
void UnpublishSwitcherContext(Context* switcher_context);

}  // namespace varpage

class VarPageSelector : public Selector {
 public:
  explicit VarPageSelector(const Ticket& ticket);
  ~VarPageSelector() override;

  ProcessResult ProcessKeyEvent(const KeyEvent& key_event) override;

  bool TurnPreviousPage(Context* context);
  bool TurnNextPage(Context* context);
  bool SelectSlot(Context* context, int32_t slot);

 private:
  connection update_connection_;
  connection select_connection_;
  Context* context_ = nullptr;
  bool switcher_ = false;
};

}  // namespace rime
