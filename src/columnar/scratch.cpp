#include "columnar/scratch.hpp"

namespace keldo::columnar::scratch {

void give(ColumnStore&& store) {
  for (auto& column : store.columns) give(column.release_payloads());
  store.columns.clear();
  give_interner_tables(store.interner.release_tables());
}

}  // namespace keldo::columnar::scratch
