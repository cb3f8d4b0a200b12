# Draws the end-to-end benchmark's CSV: throughput (MB/s) and round-trip time
# (median, with p99 dashed) against payload size, the documented client's path
# through both agents beside one hop of
# raw TCP, the same hop sealed and one shared-memory hop.
#
#   gnuplot -e "csv='endtoend.csv'; png='endtoend.png'" bench/endtoend/plot.gp
if (!exists("csv")) csv = 'bench/endtoend/results/endtoend.csv'
if (!exists("png")) png = 'bench/endtoend/results/endtoend.png'
if (!exists("subtitle")) subtitle = ''

set terminal pngcairo size 1400,560 font ',11' noenhanced
set output png
set datafile separator ','
set datafile commentschars '#'
set logscale xy
set xtics ('64 B' 64, '1 KiB' 1024, '64 KiB' 65536, '1 MiB' 1048576)
set xrange [40:1700000]
set grid xtics ytics mytics lc rgb '#dddddd'
set key top left
set xlabel 'payload size'

# The value of column `col` on rows of path `p`, else no point.
of(p, col) = strcol(2) eq p ? column(col) : 1/0

set multiplot layout 1,2 title 'End to end: client, host agent, SockBridge over loopback, peer agent, client. '.subtitle
set title 'Throughput'
set key bottom right
set ylabel 'MB/s'
plot csv using 1:(of('endtoend', 4)) with linespoints lw 2 pt 7 lc rgb '#c0392b' title 'documented client, Generic', \
     csv using 1:(of('tcp', 4)) with linespoints lw 2 pt 5 lc rgb '#2c3e50' title 'raw TCP, one hop', \
     csv using 1:(of('sealedtcp', 4)) with linespoints lw 2 pt 11 lc rgb '#8e44ad' title 'sealed TCP, one hop', \
     csv using 1:(of('shm', 4)) with linespoints lw 2 pt 9 lc rgb '#27ae60' title 'shared memory, one hop'

set title 'Round trip (median; p99 dashed)'
set ylabel 'microseconds'
set key top left
plot csv using 1:(of('endtoend', 5)) with linespoints lw 2 pt 7 lc rgb '#c0392b' title 'documented client, Generic', \
     csv using 1:(of('tcp', 5)) with linespoints lw 2 pt 5 lc rgb '#2c3e50' title 'raw TCP, one hop', \
     csv using 1:(of('sealedtcp', 5)) with linespoints lw 2 pt 11 lc rgb '#8e44ad' title 'sealed TCP, one hop', \
     csv using 1:(of('shm', 5)) with linespoints lw 2 pt 9 lc rgb '#27ae60' title 'shared memory, one hop', \
     csv using 1:(of('endtoend', 6)) with lines lw 1 dt 2 lc rgb '#c0392b' notitle, \
     csv using 1:(of('tcp', 6)) with lines lw 1 dt 2 lc rgb '#2c3e50' notitle, \
     csv using 1:(of('sealedtcp', 6)) with lines lw 1 dt 2 lc rgb '#8e44ad' notitle, \
     csv using 1:(of('shm', 6)) with lines lw 1 dt 2 lc rgb '#27ae60' notitle
unset multiplot
