// The one translation unit holding Boost.Asio's and Beast's compiled parts
// (see zedod_asio in ThirdParty.cmake).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
