// An array of pmix_info_t built up one value at a time, for the server
// library's calls that take one (its start, the namespace it registers).
#pragma once

#include <pmix.h>

#include <vector>

namespace zr {

// Array of pmix_info_t built up one value at a time.
class InfoList {
 public:
  ~InfoList() {
    if (v_.empty()) return;
    // What was lent is not the array's to free.
    for (size_t i = 0; array_ != nullptr && i < v_.size(); ++i) {
      if (v_[i].type == PMIX_TOPO) array_[i].value.type = PMIX_UNDEF;
    }
    PMIX_INFO_FREE(array_, v_.size());
  }
  template <typename T>
  void add(const char* key, const T* value, pmix_data_type_t type) {
    v_.push_back({key, value, type});
  }
  // Loading a topology would copy it whole; the library takes this one
  // itself.
  void lend(const char* key, pmix_topology_t* topology) { v_.push_back({key, topology, PMIX_TOPO}); }
  pmix_info_t* build() {
    PMIX_INFO_CREATE(array_, v_.size());
    for (size_t i = 0; i < v_.size(); ++i) {
      if (v_[i].type == PMIX_TOPO) {
        PMIX_LOAD_KEY(array_[i].key, v_[i].key);
        array_[i].value.type = PMIX_TOPO;
        array_[i].value.data.topo = static_cast<pmix_topology_t*>(const_cast<void*>(v_[i].value));
      } else {
        PMIX_INFO_LOAD(&array_[i], v_[i].key, v_[i].value, v_[i].type);
      }
    }
    return array_;
  }
  size_t size() const { return v_.size(); }

 private:
  struct Item {
    const char* key;
    const void* value;
    pmix_data_type_t type;
  };
  std::vector<Item> v_;
  pmix_info_t* array_ = nullptr;
};

}  // namespace zr
