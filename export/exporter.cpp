#include "export/exporter.h"

#include <algorithm>
#include <exception>

#include "export/scale.h"
#include "front/program_values.h"
#include "platform/error.h"
#include "platform/os/fs.h"
#include "platform/os/text.h"
#include "platform/png/png_writer.h"

namespace psdsplit {

namespace {

// A group of this name stands for the document itself in its members' paths.
constexpr std::string_view kRootGroupName = "Root";
constexpr std::string_view kLayerFailedLine = "-";

}  // namespace

PSDPaser::PSDPaser(const std::string& psd_path, std::ostream& out)
    : wf_scale(parse_scale(ScaleRatio_float)), dir_psd(psd_path) {
  psd = open_document(dir_psd);
  // A save folder beside the document may give an output file its name.
  protect_file(dir_psd);
  psd_all = psd->elements();
  dir_save_base = SaveFolder_fullpath_str;
  // Every path in the layout file starts with the save folder; one the
  // file's text encoding cannot spell would name folders that do not exist.
  if (!fits_system_text(dir_save_base)) {
    throw FileError("the save folder '" + dir_save_base +
                    "' has characters the system's text encoding cannot represent; "
                    "choose a folder whose path it can");
  }
  dir_save_pics = join_path(dir_save_base, "result");
  dir_save_setting = dir_save_pics + ".txt";
  psd_setting.emplace(psd->width(), psd->height(), wf_scale);
  for (Element* element : psd_all) export_element(*element, out);
  psd_setting->write(dir_save_setting);
}

void PSDPaser::export_element(Element& element, std::ostream& out) {
  const std::string file_name = list_GroupsNames.assign(element.name());
  element.set_name(file_name);

  // Enclosing groups, nearest first, up to the document or a "Root" group.
  std::vector<std::string> structure;
  for (const Element* group = element.parent();
       group != nullptr && group->name() != kRootGroupName; group = group->parent()) {
    structure.push_back(group->name());
  }

  std::string folder = dir_save_pics;
  for (auto it = structure.rbegin(); it != structure.rend(); ++it) folder = join_path(folder, *it);
  create_folders(folder);

  const std::string dir_save = join_path(folder, file_name + ".png");
  psd_setting->add_element(dir_save, element.left(), element.top(), file_name, element.visible(),
                           structure.empty() ? std::string(kBaseGroupName) : structure.front(),
                           element.blend_mode());
  if (element.is_group()) return;

  // The one failure the run survives: this layer's PNG file.
  bool written = false;
  try {
    std::unique_ptr<RowSource> rendering = element.render();
    if (rendering) {
      write_png(dir_save, *rendering);
      written = true;
    }
  } catch (const std::exception&) {
    written = false;
  }
  if (!written) {
    // The layout names this path whatever happened: it must not show a
    // picture an earlier run left there.
    remove_stale_file(dir_save);
    out << kLayerFailedLine << kLineBreak;
  }
}

}  // namespace psdsplit
