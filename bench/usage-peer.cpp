// Nine lines through std::cout, each ended by std::endl: the least a program
// that prints the usage text as the tool does can do.
#include <iostream>

int main() {
  std::cout << "Varundo v1.0 by the Varundo developers - https://varundo.example" << std::endl;
  std::cout << std::endl;
  std::cout << "Error: too few arguments." << std::endl << std::endl;
  std::cout << "Format is VARUNDO.EXE <GeoID>" << std::endl << std::endl;
  std::cout << "Example: 'C:\\>varundo 0xB0' for The Netherlands." << std::endl << std::endl;
  std::cout << "Use the GeoIdentifier from "
               "https://learn.microsoft.com/windows/win32/intl/table-of-geographical-locations"
            << std::endl;
  return 0;
}
