#include "columnar/scratch.hpp"

namespace keldo::columnar::scratch {

void give(ColumnStore&& store) {
  for (auto& column : store.columns) give(std::move(column));
  store.columns.clear();
}

}  // namespace keldo::columnar::scratch
