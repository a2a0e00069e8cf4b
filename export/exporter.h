#pragma once
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "export/layout.h"
#include "export/names.h"
#include "platform/document.h"

namespace psdsplit {

// The export run. Constructing it performs the whole run: scale, document,
// folders, PNG files and the layout file; afterwards it only holds what it
// computed. Failures other than one layer's PNG file are thrown.
class PSDPaser {
 public:
  // `out` receives the one "-" line per layer whose PNG file failed.
  explicit PSDPaser(const std::string& psd_path, std::ostream& out = std::cout);

  double wf_scale = 0.0;
  std::string dir_psd;
  std::unique_ptr<Document> psd;
  std::vector<Element*> psd_all;
  std::string dir_save_base;
  std::string dir_save_pics;
  std::string dir_save_setting;
  NameRegistry list_GroupsNames;
  std::optional<LayoutRecords> psd_setting;

 private:
  void export_element(Element& element, std::ostream& out);
};

}  // namespace psdsplit
