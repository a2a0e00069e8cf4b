// The export run with stopwatches: the same steps as psdsplit's export run
// (and the same output, which the bench script checks), timed in four parts:
//
//   open     opening the document: header, layer records, names
//   decode   render() and every row pulled from a rendering: reading,
//            decompressing, colour conversion, alpha
//   encode   write_png() minus the rows it pulls: filtering, deflate,
//            chunk framing and writing the PNG file
//   other    the rest: names, folders, layout records and the layout file
//
//   export_timing DOCUMENT SCALE SAVEFOLDER
//
// prints one line: "open S decode S encode S other S total S layers N".
// The seconds are the process's CPU time (user and system), which a busy
// machine disturbs far less than wall time; the run is single-threaded.
// The product itself carries no timers; this program exists for the bench.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "export/layout.h"
#include "export/names.h"
#include "export/scale.h"
#include "platform/document.h"
#include "platform/os/fs.h"
#include "platform/png/png_writer.h"

namespace {

// The process's CPU time as a std::chrono clock.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return time_point(duration(int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec));
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Passes rows through, adding up the time spent producing them.
class TimedRows : public psdsplit::RowSource {
 public:
  TimedRows(psdsplit::RowSource& inner, Clock::duration& spent) : inner_(inner), spent_(spent) {}
  const psdsplit::ImageInfo& info() const override { return inner_.info(); }
  const uint8_t* next_row() override {
    const auto start = Clock::now();
    const uint8_t* row = inner_.next_row();
    spent_ += Clock::now() - start;
    return row;
  }

 private:
  psdsplit::RowSource& inner_;
  Clock::duration& spent_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: export_timing DOCUMENT SCALE SAVEFOLDER\n");
    return 2;
  }
  using namespace psdsplit;
  Clock::duration open{};
  Clock::duration decode{};
  Clock::duration encode{};
  size_t layers = 0;
  const auto start = Clock::now();
  try {
    const double scale = parse_scale(argv[2]);
    auto t = Clock::now();
    std::unique_ptr<Document> document = open_document(argv[1]);
    open = Clock::now() - t;

    const std::string pictures = join_path(argv[3], "result");
    LayoutRecords layout(document->width(), document->height(), scale);
    NameRegistry names;
    for (Element* element : document->elements()) {
      const std::string file_name = names.assign(element->name());
      element->set_name(file_name);
      std::vector<std::string> structure;
      for (const Element* group = element->parent(); group != nullptr && group->name() != "Root";
           group = group->parent()) {
        structure.push_back(group->name());
      }
      std::string folder = pictures;
      for (auto it = structure.rbegin(); it != structure.rend(); ++it) {
        folder = join_path(folder, *it);
      }
      create_folders(folder);
      const std::string path = join_path(folder, file_name + ".png");
      layout.add_element(path, element->left(), element->top(), file_name, element->visible(),
                         structure.empty() ? std::string(kBaseGroupName) : structure.front(),
                         element->blend_mode());
      if (element->is_group()) continue;
      try {
        t = Clock::now();
        std::unique_ptr<RowSource> rendering = element->render();
        decode += Clock::now() - t;
        if (!rendering) {
          std::puts("-");
          continue;
        }
        Clock::duration rows{};
        TimedRows timed(*rendering, rows);
        t = Clock::now();
        write_png(path, timed);
        encode += Clock::now() - t - rows;
        decode += rows;
        ++layers;
      } catch (const std::exception&) {
        std::puts("-");
      }
    }
    layout.write(pictures + ".txt");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "export_timing: %s\n", e.what());
    return 1;
  }
  const auto total = Clock::now() - start;
  std::printf("open %.3f decode %.3f encode %.3f other %.3f total %.3f layers %zu\n",
              seconds(open), seconds(decode), seconds(encode),
              seconds(total - open - decode - encode), seconds(total), layers);
  return 0;
}
