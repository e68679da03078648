[Playlist]
NumberOfEntries=0x3
File1=a
File3=c
Title1=t
