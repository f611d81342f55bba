#pragma once

// The bodies of the server's error replies, one name each, for every test
// that expects one.

#include <string>

namespace test_support {

inline const std::string kNotFound = "404 page not found\n";  // no route takes the path
inline const std::string kNoScript = "脚本未找到\n";          // no such script
inline const std::string kBadMethod = "不支持的方法\n";
inline const std::string kCannotOpen = "无法打开文件\n";
inline const std::string kCannotSeek = "seeker can't seek\n";

}  // namespace test_support
