#include "internal/components/page/resource.h"

namespace page {

std::pair<std::vector<Page>, platform::Error> Service::GetPages() const {
  // Built in place and moved out: a braced pair would copy the list, one more allocation.
  std::vector<Page> pages;
  pages.push_back(Page{"asdf", "asdfAasdf!", "500-1000"});
  return {std::move(pages), platform::Error()};
}

}  // namespace page
