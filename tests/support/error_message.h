#pragma once
// The message a call fails with, for tables of cases that expect an exact error text.
#include <exception>
#include <string>
#include <utility>

namespace nivola::testing {

// what() of the std::exception `call` throws, or "" when it returns. Anything else it throws
// goes on to the test.
template <typename Call>
std::string errorMessage(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace nivola::testing
