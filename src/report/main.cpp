// velk-report: the usage report of the usage log, as text or JSON.
#include <iostream>
#include <string>
#include <vector>

#include "report/report_command.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const int status = velk::run_report_command(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
  std::cout.flush();
  return std::cout ? status : 1;
}
