#include "columnar/scratch.hpp"

namespace keldo::columnar::scratch {

void give(ColumnStore&& store) {
  for (auto& column : store.columns) give(std::move(column));
  store.columns.clear();
  give_interner_bytes(store.interner.release_bytes());
}

}  // namespace keldo::columnar::scratch
