# The benchmark's chart (scripts/bench.sh): gnuplot -e "dir='build/bench'" bench/chart.gp
# Reads dir/server.dat, dir/client.dat and dir/title.txt; writes dir/chart.png.
# Left: echo server msg/s ratios (above 1 is zelk faster). Right: time per client round trip
# ratios and the API's time over the raw classes' on one core (below 1 is zelk faster). The
# line at 1 is parity; bars end at 3; a contender this build lacks has no bar.
set terminal pngcairo size 1500,600 font "sans,10" noenhanced
set output dir.'/chart.png'
title = system('cat '.dir.'/title.txt')
set multiplot layout 1,2 title title
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set yrange [0:3]   # a ratio beyond 3 is clipped; the table has every figure
set xtics rotate by -30 left
set key outside bottom center horizontal
set datafile missing "NaN"
set title "echo server: zelk msg/s / other msg/s (higher is better)"
plot dir.'/server.dat' using 2:xtic(1) title 'zelk API / java.net ServerSocket' lc rgb '#3465a4', \
     '' using 3 title 'zelk serve / java.net ServerSocket' lc rgb '#75507b', \
     '' using 4 title 'zelk serve / Netty NIO' lc rgb '#73d216', \
     1 with lines lc rgb '#cc0000' dt 2 lw 2 title 'parity'
set title "client round trip: zelk time / java.net.Socket time (lower is better)"
plot dir.'/client.dat' using 2:xtic(1) title 'raw, new array (one core: API / raw)' lc rgb '#3465a4', \
     '' using 3 title 'API, reused byte[]' lc rgb '#f57900', \
     '' using 4 title 'API, direct buffers' lc rgb '#73d216', \
     1 with lines lc rgb '#cc0000' dt 2 lw 2 title 'parity'
unset multiplot
