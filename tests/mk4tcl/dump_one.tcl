# Prints the canonical dump of one datafile through the runtime's binding:
#   varnex_testsh dump_one.tcl DUMP_SCRIPT FILE
load {} Mk4tcl
source [lindex $argv 0]
fconfigure stdout -translation lf
puts [mkdump::dump [lindex $argv 1]]
