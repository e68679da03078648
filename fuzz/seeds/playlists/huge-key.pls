[playlist]
NumberOfEntries=2147483647
File1=a
File2147483647=z
