// Boost.URL compiled into the macOS build from the headers Debian ships (on
// Linux the program links Debian's static library instead).
#include <boost/url/src.hpp>
