#include "service/press.h"

int main(int argc, char** argv) { return qp::service::run(argc, argv); }
