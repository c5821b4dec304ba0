#include "job_report.hpp"
