#include "internal/components/page/resource.h"

namespace page {

std::pair<std::vector<Page>, platform::Error> Service::GetPages() const {
  return {{Page{"asdf", "asdfAasdf!", "500-1000"}}, {}};
}

}  // namespace page
