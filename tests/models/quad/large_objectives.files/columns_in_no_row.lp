\ Using Dunvar-MP extensions
Minimize
 -x(1,1) - x(1,2) - x(1,3) - x(1,4) - x(1,5) - x(1,6) - x(1,7) - x(1,8) - x(1,9) - 
x(1,10) - x(1,11) - x(1,12) - x(1,13) - x(1,14) - x(1,15) - x(1,16) - x(1,17) - 
x(1,18) - x(1,19) - x(1,20) - x(1,21) - x(1,22) - x(1,23) - x(1,24) - x(1,25) - 
x(1,26) - x(1,27) - x(1,28) - x(1,29) - x(1,30) - x(2,1) - x(2,2) - x(2,3) - 
x(2,4) - x(2,5) - x(2,6) - x(2,7) - x(2,8) - x(2,9) - x(2,10) - x(2,11) - x(2,12) - 
x(2,13) - x(2,14) - x(2,15) - x(2,16) - x(2,17) - x(2,18) - x(2,19) - x(2,20) - 
x(2,21) - x(2,22) - x(2,23) - x(2,24) - x(2,25) - x(2,26) - x(2,27) - x(2,28) - 
x(2,29) - x(2,30) - x(3,1) - x(3,2) - x(3,3) - x(3,4) - x(3,5) - x(3,6) - x(3,7) - 
x(3,8) - x(3,9) - x(3,10) - x(3,11) - x(3,12) - x(3,13) - x(3,14) - x(3,15) - 
x(3,16) - x(3,17) - x(3,18) - x(3,19) - x(3,20) - x(3,21) - x(3,22) - x(3,23) - 
x(3,24) - x(3,25) - x(3,26) - x(3,27) - x(3,28) - x(3,29) - x(3,30) - x(4,1) - 
x(4,2) - x(4,3) - x(4,4) - x(4,5) - x(4,6) - x(4,7) - x(4,8) - x(4,9) - x(4,10) - 
x(4,11) - x(4,12) - x(4,13) - x(4,14) - x(4,15) - x(4,16) - x(4,17) - x(4,18) - 
x(4,19) - x(4,20) - x(4,21) - x(4,22) - x(4,23) - x(4,24) - x(4,25) - x(4,26) - 
x(4,27) - x(4,28) - x(4,29) - x(4,30) - x(5,1) - x(5,2) - x(5,3) - x(5,4) - 
x(5,5) - x(5,6) - x(5,7) - x(5,8) - x(5,9) - x(5,10) - x(5,11) - x(5,12) - x(5,13) - 
x(5,14) - x(5,15) - x(5,16) - x(5,17) - x(5,18) - x(5,19) - x(5,20) - x(5,21) - 
x(5,22) - x(5,23) - x(5,24) - x(5,25) - x(5,26) - x(5,27) - x(5,28) - x(5,29) - 
x(5,30) - x(6,1) - x(6,2) - x(6,3) - x(6,4) - x(6,5) - x(6,6) - x(6,7) - x(6,8) - 
x(6,9) - x(6,10) - x(6,11) - x(6,12) - x(6,13) - x(6,14) - x(6,15) - x(6,16) - 
x(6,17) - x(6,18) - x(6,19) - x(6,20) - x(6,21) - x(6,22) - x(6,23) - x(6,24) - 
x(6,25) - x(6,26) - x(6,27) - x(6,28) - x(6,29) - x(6,30) - x(7,1) - x(7,2) - 
x(7,3) - x(7,4) - x(7,5) - x(7,6) - x(7,7) - x(7,8) - x(7,9) - x(7,10) - x(7,11) - 
x(7,12) - x(7,13) - x(7,14) - x(7,15) - x(7,16) - x(7,17) - x(7,18) - x(7,19) - 
x(7,20) - x(7,21) - x(7,22) - x(7,23) - x(7,24) - x(7,25) - x(7,26) - x(7,27) - 
x(7,28) - x(7,29) - x(7,30) - x(8,1) - x(8,2) - x(8,3) - x(8,4) - x(8,5) - x(8,6) - 
x(8,7) - x(8,8) - x(8,9) - x(8,10) - x(8,11) - x(8,12) - x(8,13) - x(8,14) - 
x(8,15) - x(8,16) - x(8,17) - x(8,18) - x(8,19) - x(8,20) - x(8,21) - x(8,22) - 
x(8,23) - x(8,24) - x(8,25) - x(8,26) - x(8,27) - x(8,28) - x(8,29) - x(8,30) - 
x(9,1) - x(9,2) - x(9,3) - x(9,4) - x(9,5) - x(9,6) - x(9,7) - x(9,8) - x(9,9) - 
x(9,10) - x(9,11) - x(9,12) - x(9,13) - x(9,14) - x(9,15) - x(9,16) - x(9,17) - 
x(9,18) - x(9,19) - x(9,20) - x(9,21) - x(9,22) - x(9,23) - x(9,24) - x(9,25) - 
x(9,26) - x(9,27) - x(9,28) - x(9,29) - x(9,30) - x(10,1) - x(10,2) - x(10,3) - 
x(10,4) - x(10,5) - x(10,6) - x(10,7) - x(10,8) - x(10,9) - x(10,10) - x(10,11) - 
x(10,12) - x(10,13) - x(10,14) - x(10,15) - x(10,16) - x(10,17) - x(10,18) - 
x(10,19) - x(10,20) - x(10,21) - x(10,22) - x(10,23) - x(10,24) - x(10,25) - 
x(10,26) - x(10,27) - x(10,28) - x(10,29) - x(10,30) - x(11,1) - x(11,2) - x(11,3) - 
x(11,4) - x(11,5) - x(11,6) - x(11,7) - x(11,8) - x(11,9) - x(11,10) - x(11,11) - 
x(11,12) - x(11,13) - x(11,14) - x(11,15) - x(11,16) - x(11,17) - x(11,18) - 
x(11,19) - x(11,20) - x(11,21) - x(11,22) - x(11,23) - x(11,24) - x(11,25) - 
x(11,26) - x(11,27) - x(11,28) - x(11,29) - x(11,30) - x(12,1) - x(12,2) - x(12,3) - 
x(12,4) - x(12,5) - x(12,6) - x(12,7) - x(12,8) - x(12,9) - x(12,10) - x(12,11) - 
x(12,12) - x(12,13) - x(12,14) - x(12,15) - x(12,16) - x(12,17) - x(12,18) - 
x(12,19) - x(12,20) - x(12,21) - x(12,22) - x(12,23) - x(12,24) - x(12,25) - 
x(12,26) - x(12,27) - x(12,28) - x(12,29) - x(12,30) - x(13,1) - x(13,2) - x(13,3) - 
x(13,4) - x(13,5) - x(13,6) - x(13,7) - x(13,8) - x(13,9) - x(13,10) - x(13,11) - 
x(13,12) - x(13,13) - x(13,14) - x(13,15) - x(13,16) - x(13,17) - x(13,18) - 
x(13,19) - x(13,20) - x(13,21) - x(13,22) - x(13,23) - x(13,24) - x(13,25) - 
x(13,26) - x(13,27) - x(13,28) - x(13,29) - x(13,30) - x(14,1) - x(14,2) - x(14,3) - 
x(14,4) - x(14,5) - x(14,6) - x(14,7) - x(14,8) - x(14,9) - x(14,10) - x(14,11) - 
x(14,12) - x(14,13) - x(14,14) - x(14,15) - x(14,16) - x(14,17) - x(14,18) - 
x(14,19) - x(14,20) - x(14,21) - x(14,22) - x(14,23) - x(14,24) - x(14,25) - 
x(14,26) - x(14,27) - x(14,28) - x(14,29) - x(14,30) - x(15,1) - x(15,2) - x(15,3) - 
x(15,4) - x(15,5) - x(15,6) - x(15,7) - x(15,8) - x(15,9) - x(15,10) - x(15,11) - 
x(15,12) - x(15,13) - x(15,14) - x(15,15) - x(15,16) - x(15,17) - x(15,18) - 
x(15,19) - x(15,20) - x(15,21) - x(15,22) - x(15,23) - x(15,24) - x(15,25) - 
x(15,26) - x(15,27) - x(15,28) - x(15,29) - x(15,30) - x(16,1) - x(16,2) - x(16,3) - 
x(16,4) - x(16,5) - x(16,6) - x(16,7) - x(16,8) - x(16,9) - x(16,10) - x(16,11) - 
x(16,12) - x(16,13) - x(16,14) - x(16,15) - x(16,16) - x(16,17) - x(16,18) - 
x(16,19) - x(16,20) - x(16,21) - x(16,22) - x(16,23) - x(16,24) - x(16,25) - 
x(16,26) - x(16,27) - x(16,28) - x(16,29) - x(16,30) - x(17,1) - x(17,2) - x(17,3) - 
x(17,4) - x(17,5) - x(17,6) - x(17,7) - x(17,8) - x(17,9) - x(17,10) - x(17,11) - 
x(17,12) - x(17,13) - x(17,14) - x(17,15) - x(17,16) - x(17,17) - x(17,18) - 
x(17,19) - x(17,20) - x(17,21) - x(17,22) - x(17,23) - x(17,24) - x(17,25) - 
x(17,26) - x(17,27) - x(17,28) - x(17,29) - x(17,30) - x(18,1) - x(18,2) - x(18,3) - 
x(18,4) - x(18,5) - x(18,6) - x(18,7) - x(18,8) - x(18,9) - x(18,10) - x(18,11) - 
x(18,12) - x(18,13) - x(18,14) - x(18,15) - x(18,16) - x(18,17) - x(18,18) - 
x(18,19) - x(18,20) - x(18,21) - x(18,22) - x(18,23) - x(18,24) - x(18,25) - 
x(18,26) - x(18,27) - x(18,28) - x(18,29) - x(18,30) - x(19,1) - x(19,2) - x(19,3) - 
x(19,4) - x(19,5) - x(19,6) - x(19,7) - x(19,8) - x(19,9) - x(19,10) - x(19,11) - 
x(19,12) - x(19,13) - x(19,14) - x(19,15) - x(19,16) - x(19,17) - x(19,18) - 
x(19,19) - x(19,20) - x(19,21) - x(19,22) - x(19,23) - x(19,24) - x(19,25) - 
x(19,26) - x(19,27) - x(19,28) - x(19,29) - x(19,30) - x(20,1) - x(20,2) - x(20,3) - 
x(20,4) - x(20,5) - x(20,6) - x(20,7) - x(20,8) - x(20,9) - x(20,10) - x(20,11) - 
x(20,12) - x(20,13) - x(20,14) - x(20,15) - x(20,16) - x(20,17) - x(20,18) - 
x(20,19) - x(20,20) - x(20,21) - x(20,22) - x(20,23) - x(20,24) - x(20,25) - 
x(20,26) - x(20,27) - x(20,28) - x(20,29) - x(20,30) - x(21,1) - x(21,2) - x(21,3) - 
x(21,4) - x(21,5) - x(21,6) - x(21,7) - x(21,8) - x(21,9) - x(21,10) - x(21,11) - 
x(21,12) - x(21,13) - x(21,14) - x(21,15) - x(21,16) - x(21,17) - x(21,18) - 
x(21,19) - x(21,20) - x(21,21) - x(21,22) - x(21,23) - x(21,24) - x(21,25) - 
x(21,26) - x(21,27) - x(21,28) - x(21,29) - x(21,30) - x(22,1) - x(22,2) - x(22,3) - 
x(22,4) - x(22,5) - x(22,6) - x(22,7) - x(22,8) - x(22,9) - x(22,10) - x(22,11) - 
x(22,12) - x(22,13) - x(22,14) - x(22,15) - x(22,16) - x(22,17) - x(22,18) - 
x(22,19) - x(22,20) - x(22,21) - x(22,22) - x(22,23) - x(22,24) - x(22,25) - 
x(22,26) - x(22,27) - x(22,28) - x(22,29) - x(22,30) - x(23,1) - x(23,2) - x(23,3) - 
x(23,4) - x(23,5) - x(23,6) - x(23,7) - x(23,8) - x(23,9) - x(23,10) - x(23,11) - 
x(23,12) - x(23,13) - x(23,14) - x(23,15) - x(23,16) - x(23,17) - x(23,18) - 
x(23,19) - x(23,20) - x(23,21) - x(23,22) - x(23,23) - x(23,24) - x(23,25) - 
x(23,26) - x(23,27) - x(23,28) - x(23,29) - x(23,30) - x(24,1) - x(24,2) - x(24,3) - 
x(24,4) - x(24,5) - x(24,6) - x(24,7) - x(24,8) - x(24,9) - x(24,10) - x(24,11) - 
x(24,12) - x(24,13) - x(24,14) - x(24,15) - x(24,16) - x(24,17) - x(24,18) - 
x(24,19) - x(24,20) - x(24,21) - x(24,22) - x(24,23) - x(24,24) - x(24,25) - 
x(24,26) - x(24,27) - x(24,28) - x(24,29) - x(24,30) - x(25,1) - x(25,2) - x(25,3) - 
x(25,4) - x(25,5) - x(25,6) - x(25,7) - x(25,8) - x(25,9) - x(25,10) - x(25,11) - 
x(25,12) - x(25,13) - x(25,14) - x(25,15) - x(25,16) - x(25,17) - x(25,18) - 
x(25,19) - x(25,20) - x(25,21) - x(25,22) - x(25,23) - x(25,24) - x(25,25) - 
x(25,26) - x(25,27) - x(25,28) - x(25,29) - x(25,30) - x(26,1) - x(26,2) - x(26,3) - 
x(26,4) - x(26,5) - x(26,6) - x(26,7) - x(26,8) - x(26,9) - x(26,10) - x(26,11) - 
x(26,12) - x(26,13) - x(26,14) - x(26,15) - x(26,16) - x(26,17) - x(26,18) - 
x(26,19) - x(26,20) - x(26,21) - x(26,22) - x(26,23) - x(26,24) - x(26,25) - 
x(26,26) - x(26,27) - x(26,28) - x(26,29) - x(26,30) - x(27,1) - x(27,2) - x(27,3) - 
x(27,4) - x(27,5) - x(27,6) - x(27,7) - x(27,8) - x(27,9) - x(27,10) - x(27,11) - 
x(27,12) - x(27,13) - x(27,14) - x(27,15) - x(27,16) - x(27,17) - x(27,18) - 
x(27,19) - x(27,20) - x(27,21) - x(27,22) - x(27,23) - x(27,24) - x(27,25) - 
x(27,26) - x(27,27) - x(27,28) - x(27,29) - x(27,30) - x(28,1) - x(28,2) - x(28,3) - 
x(28,4) - x(28,5) - x(28,6) - x(28,7) - x(28,8) - x(28,9) - x(28,10) - x(28,11) - 
x(28,12) - x(28,13) - x(28,14) - x(28,15) - x(28,16) - x(28,17) - x(28,18) - 
x(28,19) - x(28,20) - x(28,21) - x(28,22) - x(28,23) - x(28,24) - x(28,25) - 
x(28,26) - x(28,27) - x(28,28) - x(28,29) - x(28,30) - x(29,1) - x(29,2) - x(29,3) - 
x(29,4) - x(29,5) - x(29,6) - x(29,7) - x(29,8) - x(29,9) - x(29,10) - x(29,11) - 
x(29,12) - x(29,13) - x(29,14) - x(29,15) - x(29,16) - x(29,17) - x(29,18) - 
x(29,19) - x(29,20) - x(29,21) - x(29,22) - x(29,23) - x(29,24) - x(29,25) - 
x(29,26) - x(29,27) - x(29,28) - x(29,29) - x(29,30) - x(30,1) - x(30,2) - x(30,3) - 
x(30,4) - x(30,5) - x(30,6) - x(30,7) - x(30,8) - x(30,9) - x(30,10) - x(30,11) - 
x(30,12) - x(30,13) - x(30,14) - x(30,15) - x(30,16) - x(30,17) - x(30,18) - 
x(30,19) - x(30,20) - x(30,21) - x(30,22) - x(30,23) - x(30,24) - x(30,25) - 
x(30,26) - x(30,27) - x(30,28) - x(30,29) - x(30,30) + 2 spare(1) + 3 spare(2) + 
4 spare(3) + 5 spare(4) + spare(5) + 2 spare(6) + 3 spare(7) + 4 spare(8) + 
5 spare(9) + spare(10) + 2 spare(11) + 3 spare(12) + 4 spare(13) + 5 spare(14) + 
spare(15) + 2 spare(16) + 3 spare(17) + 4 spare(18) + 5 spare(19) + spare(20) + 
2 spare(21) + 3 spare(22) + 4 spare(23) + 5 spare(24) + spare(25) + 2 spare(26) + 
3 spare(27) + 4 spare(28) + 5 spare(29) + spare(30) + 2 spare(31) + 3 spare(32) + 
4 spare(33) + 5 spare(34) + spare(35) + 2 spare(36) + 3 spare(37) + 4 spare(38) + 
5 spare(39) + spare(40) + 2 spare(41) + 3 spare(42) + 4 spare(43) + 5 spare(44) + 
spare(45) + 2 spare(46) + 3 spare(47) + 4 spare(48) + 5 spare(49) + spare(50) + 
2 spare(51) + 3 spare(52) + 4 spare(53) + 5 spare(54) + spare(55) + 2 spare(56) + 
3 spare(57) + 4 spare(58) + 5 spare(59) + spare(60) + 2 spare(61) + 3 spare(62) + 
4 spare(63) + 5 spare(64) + spare(65) + 2 spare(66) + 3 spare(67) + 4 spare(68) + 
5 spare(69) + spare(70) + 2 spare(71) + 3 spare(72) + 4 spare(73) + 5 spare(74) + 
spare(75) + 2 spare(76) + 3 spare(77) + 4 spare(78) + 5 spare(79) + spare(80) + 
2 spare(81) + 3 spare(82) + 4 spare(83) + 5 spare(84) + spare(85) + 2 spare(86) + 
3 spare(87) + 4 spare(88) + 5 spare(89) + spare(90) + 2 spare(91) + 3 spare(92) + 
4 spare(93) + 5 spare(94) + spare(95) + 2 spare(96) + 3 spare(97) + 4 spare(98) + 
5 spare(99) + spare(100) + 2 spare(101) + 3 spare(102) + 4 spare(103) + 5 spare(104) + 
spare(105) + 2 spare(106) + 3 spare(107) + 4 spare(108) + 5 spare(109) + spare(110) + 
2 spare(111) + 3 spare(112) + 4 spare(113) + 5 spare(114) + spare(115) + 2 spare(116) + 
3 spare(117) + 4 spare(118) + 5 spare(119) + spare(120) + 2 spare(121) + 3 spare(122) + 
4 spare(123) + 5 spare(124) + spare(125) + 2 spare(126) + 3 spare(127) + 4 spare(128) + 
5 spare(129) + spare(130) + 2 spare(131) + 3 spare(132) + 4 spare(133) + 5 spare(134) + 
spare(135) + 2 spare(136) + 3 spare(137) + 4 spare(138) + 5 spare(139) + spare(140) + 
2 spare(141) + 3 spare(142) + 4 spare(143) + 5 spare(144) + spare(145) + 2 spare(146) + 
3 spare(147) + 4 spare(148) + 5 spare(149) + spare(150) + 2 spare(151) + 3 spare(152) + 
4 spare(153) + 5 spare(154) + spare(155) + 2 spare(156) + 3 spare(157) + 4 spare(158) + 
5 spare(159) + spare(160) + 2 spare(161) + 3 spare(162) + 4 spare(163) + 5 spare(164) + 
spare(165) + 2 spare(166) + 3 spare(167) + 4 spare(168) + 5 spare(169) + spare(170) + 
2 spare(171) + 3 spare(172) + 4 spare(173) + 5 spare(174) + spare(175) + 2 spare(176) + 
3 spare(177) + 4 spare(178) + 5 spare(179) + spare(180) + 2 spare(181) + 3 spare(182) + 
4 spare(183) + 5 spare(184) + spare(185) + 2 spare(186) + 3 spare(187) + 4 spare(188) + 
5 spare(189) + spare(190) + 2 spare(191) + 3 spare(192) + 4 spare(193) + 5 spare(194) + 
spare(195) + 2 spare(196) + 3 spare(197) + 4 spare(198) + 5 spare(199) + spare(200) + 
2 spare(201) + 3 spare(202) + 4 spare(203) + 5 spare(204) + spare(205) + 2 spare(206) + 
3 spare(207) + 4 spare(208) + 5 spare(209) + spare(210) + 2 spare(211) + 3 spare(212) + 
4 spare(213) + 5 spare(214) + spare(215) + 2 spare(216) + 3 spare(217) + 4 spare(218) + 
5 spare(219) + spare(220) + 2 spare(221) + 3 spare(222) + 4 spare(223) + 5 spare(224) + 
spare(225) + 2 spare(226) + 3 spare(227) + 4 spare(228) + 5 spare(229) + spare(230) + 
2 spare(231) + 3 spare(232) + 4 spare(233) + 5 spare(234) + spare(235) + 2 spare(236) + 
3 spare(237) + 4 spare(238) + 5 spare(239) + spare(240) + 2 spare(241) + 3 spare(242) + 
4 spare(243) + 5 spare(244) + spare(245) + 2 spare(246) + 3 spare(247) + 4 spare(248) + 
5 spare(249) + spare(250) + 2 spare(251) + 3 spare(252) + 4 spare(253) + 5 spare(254) + 
spare(255) + 2 spare(256) + 3 spare(257) + 4 spare(258) + 5 spare(259) + spare(260) + 
2 spare(261) + 3 spare(262) + 4 spare(263) + 5 spare(264) + spare(265) + 2 spare(266) + 
3 spare(267) + 4 spare(268) + 5 spare(269) + spare(270) + 2 spare(271) + 3 spare(272) + 
4 spare(273) + 5 spare(274) + spare(275) + 2 spare(276) + 3 spare(277) + 4 spare(278) + 
5 spare(279) + spare(280) + 2 spare(281) + 3 spare(282) + 4 spare(283) + 5 spare(284) + 
spare(285) + 2 spare(286) + 3 spare(287) + 4 spare(288) + 5 spare(289) + spare(290) + 
2 spare(291) + 3 spare(292) + 4 spare(293) + 5 spare(294) + spare(295) + 2 spare(296) + 
3 spare(297) + 4 spare(298) + 5 spare(299) + spare(300) + [ 2 x(1,1) * longer_name_of_a_column(1) + 
2 x(1,2) * longer_name_of_a_column(2) + 2 x(1,3) * longer_name_of_a_column(3) + 
2 x(1,4) * longer_name_of_a_column(4) + 2 x(1,5) * longer_name_of_a_column(5) + 
2 x(1,6) * longer_name_of_a_column(6) + 2 x(1,7) * longer_name_of_a_column(7) + 
2 x(1,8) * longer_name_of_a_column(8) + 2 x(1,9) * longer_name_of_a_column(9) + 
2 x(1,10) * longer_name_of_a_column(10) + 2 x(1,11) * longer_name_of_a_column(11) + 
2 x(1,12) * longer_name_of_a_column(12) + 2 x(1,13) * longer_name_of_a_column(13) + 
2 x(1,14) * longer_name_of_a_column(14) + 2 x(1,15) * longer_name_of_a_column(15) + 
2 x(1,16) * longer_name_of_a_column(16) + 2 x(1,17) * longer_name_of_a_column(17) + 
2 x(1,18) * longer_name_of_a_column(18) + 2 x(1,19) * longer_name_of_a_column(19) + 
2 x(1,20) * longer_name_of_a_column(20) + 2 x(1,21) * longer_name_of_a_column(21) + 
2 x(1,22) * longer_name_of_a_column(22) + 2 x(1,23) * longer_name_of_a_column(23) + 
2 x(1,24) * longer_name_of_a_column(24) + 2 x(1,25) * longer_name_of_a_column(25) + 
2 x(1,26) * longer_name_of_a_column(26) + 2 x(1,27) * longer_name_of_a_column(27) + 
2 x(1,28) * longer_name_of_a_column(28) + 2 x(1,29) * longer_name_of_a_column(29) + 
2 x(1,30) * longer_name_of_a_column(30) + 2 x(2,1) * longer_name_of_a_column(1) + 
2 x(2,2) * longer_name_of_a_column(2) + 2 x(2,3) * longer_name_of_a_column(3) + 
2 x(2,4) * longer_name_of_a_column(4) + 2 x(2,5) * longer_name_of_a_column(5) + 
2 x(2,6) * longer_name_of_a_column(6) + 2 x(2,7) * longer_name_of_a_column(7) + 
2 x(2,8) * longer_name_of_a_column(8) + 2 x(2,9) * longer_name_of_a_column(9) + 
2 x(2,10) * longer_name_of_a_column(10) + 2 x(2,11) * longer_name_of_a_column(11) + 
2 x(2,12) * longer_name_of_a_column(12) + 2 x(2,13) * longer_name_of_a_column(13) + 
2 x(2,14) * longer_name_of_a_column(14) + 2 x(2,15) * longer_name_of_a_column(15) + 
2 x(2,16) * longer_name_of_a_column(16) + 2 x(2,17) * longer_name_of_a_column(17) + 
2 x(2,18) * longer_name_of_a_column(18) + 2 x(2,19) * longer_name_of_a_column(19) + 
2 x(2,20) * longer_name_of_a_column(20) + 2 x(2,21) * longer_name_of_a_column(21) + 
2 x(2,22) * longer_name_of_a_column(22) + 2 x(2,23) * longer_name_of_a_column(23) + 
2 x(2,24) * longer_name_of_a_column(24) + 2 x(2,25) * longer_name_of_a_column(25) + 
2 x(2,26) * longer_name_of_a_column(26) + 2 x(2,27) * longer_name_of_a_column(27) + 
2 x(2,28) * longer_name_of_a_column(28) + 2 x(2,29) * longer_name_of_a_column(29) + 
2 x(2,30) * longer_name_of_a_column(30) + 2 x(3,1) * longer_name_of_a_column(1) + 
2 x(3,2) * longer_name_of_a_column(2) + 2 x(3,3) * longer_name_of_a_column(3) + 
2 x(3,4) * longer_name_of_a_column(4) + 2 x(3,5) * longer_name_of_a_column(5) + 
2 x(3,6) * longer_name_of_a_column(6) + 2 x(3,7) * longer_name_of_a_column(7) + 
2 x(3,8) * longer_name_of_a_column(8) + 2 x(3,9) * longer_name_of_a_column(9) + 
2 x(3,10) * longer_name_of_a_column(10) + 2 x(3,11) * longer_name_of_a_column(11) + 
2 x(3,12) * longer_name_of_a_column(12) + 2 x(3,13) * longer_name_of_a_column(13) + 
2 x(3,14) * longer_name_of_a_column(14) + 2 x(3,15) * longer_name_of_a_column(15) + 
2 x(3,16) * longer_name_of_a_column(16) + 2 x(3,17) * longer_name_of_a_column(17) + 
2 x(3,18) * longer_name_of_a_column(18) + 2 x(3,19) * longer_name_of_a_column(19) + 
2 x(3,20) * longer_name_of_a_column(20) + 2 x(3,21) * longer_name_of_a_column(21) + 
2 x(3,22) * longer_name_of_a_column(22) + 2 x(3,23) * longer_name_of_a_column(23) + 
2 x(3,24) * longer_name_of_a_column(24) + 2 x(3,25) * longer_name_of_a_column(25) + 
2 x(3,26) * longer_name_of_a_column(26) + 2 x(3,27) * longer_name_of_a_column(27) + 
2 x(3,28) * longer_name_of_a_column(28) + 2 x(3,29) * longer_name_of_a_column(29) + 
2 x(3,30) * longer_name_of_a_column(30) + 2 x(4,1) * longer_name_of_a_column(1) + 
2 x(4,2) * longer_name_of_a_column(2) + 2 x(4,3) * longer_name_of_a_column(3) + 
2 x(4,4) * longer_name_of_a_column(4) + 2 x(4,5) * longer_name_of_a_column(5) + 
2 x(4,6) * longer_name_of_a_column(6) + 2 x(4,7) * longer_name_of_a_column(7) + 
2 x(4,8) * longer_name_of_a_column(8) + 2 x(4,9) * longer_name_of_a_column(9) + 
2 x(4,10) * longer_name_of_a_column(10) + 2 x(4,11) * longer_name_of_a_column(11) + 
2 x(4,12) * longer_name_of_a_column(12) + 2 x(4,13) * longer_name_of_a_column(13) + 
2 x(4,14) * longer_name_of_a_column(14) + 2 x(4,15) * longer_name_of_a_column(15) + 
2 x(4,16) * longer_name_of_a_column(16) + 2 x(4,17) * longer_name_of_a_column(17) + 
2 x(4,18) * longer_name_of_a_column(18) + 2 x(4,19) * longer_name_of_a_column(19) + 
2 x(4,20) * longer_name_of_a_column(20) + 2 x(4,21) * longer_name_of_a_column(21) + 
2 x(4,22) * longer_name_of_a_column(22) + 2 x(4,23) * longer_name_of_a_column(23) + 
2 x(4,24) * longer_name_of_a_column(24) + 2 x(4,25) * longer_name_of_a_column(25) + 
2 x(4,26) * longer_name_of_a_column(26) + 2 x(4,27) * longer_name_of_a_column(27) + 
2 x(4,28) * longer_name_of_a_column(28) + 2 x(4,29) * longer_name_of_a_column(29) + 
2 x(4,30) * longer_name_of_a_column(30) + 2 x(5,1) * longer_name_of_a_column(1) + 
2 x(5,2) * longer_name_of_a_column(2) + 2 x(5,3) * longer_name_of_a_column(3) + 
2 x(5,4) * longer_name_of_a_column(4) + 2 x(5,5) * longer_name_of_a_column(5) + 
2 x(5,6) * longer_name_of_a_column(6) + 2 x(5,7) * longer_name_of_a_column(7) + 
2 x(5,8) * longer_name_of_a_column(8) + 2 x(5,9) * longer_name_of_a_column(9) + 
2 x(5,10) * longer_name_of_a_column(10) + 2 x(5,11) * longer_name_of_a_column(11) + 
2 x(5,12) * longer_name_of_a_column(12) + 2 x(5,13) * longer_name_of_a_column(13) + 
2 x(5,14) * longer_name_of_a_column(14) + 2 x(5,15) * longer_name_of_a_column(15) + 
2 x(5,16) * longer_name_of_a_column(16) + 2 x(5,17) * longer_name_of_a_column(17) + 
2 x(5,18) * longer_name_of_a_column(18) + 2 x(5,19) * longer_name_of_a_column(19) + 
2 x(5,20) * longer_name_of_a_column(20) + 2 x(5,21) * longer_name_of_a_column(21) + 
2 x(5,22) * longer_name_of_a_column(22) + 2 x(5,23) * longer_name_of_a_column(23) + 
2 x(5,24) * longer_name_of_a_column(24) + 2 x(5,25) * longer_name_of_a_column(25) + 
2 x(5,26) * longer_name_of_a_column(26) + 2 x(5,27) * longer_name_of_a_column(27) + 
2 x(5,28) * longer_name_of_a_column(28) + 2 x(5,29) * longer_name_of_a_column(29) + 
2 x(5,30) * longer_name_of_a_column(30) + 2 x(6,1) * longer_name_of_a_column(1) + 
2 x(6,2) * longer_name_of_a_column(2) + 2 x(6,3) * longer_name_of_a_column(3) + 
2 x(6,4) * longer_name_of_a_column(4) + 2 x(6,5) * longer_name_of_a_column(5) + 
2 x(6,6) * longer_name_of_a_column(6) + 2 x(6,7) * longer_name_of_a_column(7) + 
2 x(6,8) * longer_name_of_a_column(8) + 2 x(6,9) * longer_name_of_a_column(9) + 
2 x(6,10) * longer_name_of_a_column(10) + 2 x(6,11) * longer_name_of_a_column(11) + 
2 x(6,12) * longer_name_of_a_column(12) + 2 x(6,13) * longer_name_of_a_column(13) + 
2 x(6,14) * longer_name_of_a_column(14) + 2 x(6,15) * longer_name_of_a_column(15) + 
2 x(6,16) * longer_name_of_a_column(16) + 2 x(6,17) * longer_name_of_a_column(17) + 
2 x(6,18) * longer_name_of_a_column(18) + 2 x(6,19) * longer_name_of_a_column(19) + 
2 x(6,20) * longer_name_of_a_column(20) + 2 x(6,21) * longer_name_of_a_column(21) + 
2 x(6,22) * longer_name_of_a_column(22) + 2 x(6,23) * longer_name_of_a_column(23) + 
2 x(6,24) * longer_name_of_a_column(24) + 2 x(6,25) * longer_name_of_a_column(25) + 
2 x(6,26) * longer_name_of_a_column(26) + 2 x(6,27) * longer_name_of_a_column(27) + 
2 x(6,28) * longer_name_of_a_column(28) + 2 x(6,29) * longer_name_of_a_column(29) + 
2 x(6,30) * longer_name_of_a_column(30) + 2 x(7,1) * longer_name_of_a_column(1) + 
2 x(7,2) * longer_name_of_a_column(2) + 2 x(7,3) * longer_name_of_a_column(3) + 
2 x(7,4) * longer_name_of_a_column(4) + 2 x(7,5) * longer_name_of_a_column(5) + 
2 x(7,6) * longer_name_of_a_column(6) + 2 x(7,7) * longer_name_of_a_column(7) + 
2 x(7,8) * longer_name_of_a_column(8) + 2 x(7,9) * longer_name_of_a_column(9) + 
2 x(7,10) * longer_name_of_a_column(10) + 2 x(7,11) * longer_name_of_a_column(11) + 
2 x(7,12) * longer_name_of_a_column(12) + 2 x(7,13) * longer_name_of_a_column(13) + 
2 x(7,14) * longer_name_of_a_column(14) + 2 x(7,15) * longer_name_of_a_column(15) + 
2 x(7,16) * longer_name_of_a_column(16) + 2 x(7,17) * longer_name_of_a_column(17) + 
2 x(7,18) * longer_name_of_a_column(18) + 2 x(7,19) * longer_name_of_a_column(19) + 
2 x(7,20) * longer_name_of_a_column(20) + 2 x(7,21) * longer_name_of_a_column(21) + 
2 x(7,22) * longer_name_of_a_column(22) + 2 x(7,23) * longer_name_of_a_column(23) + 
2 x(7,24) * longer_name_of_a_column(24) + 2 x(7,25) * longer_name_of_a_column(25) + 
2 x(7,26) * longer_name_of_a_column(26) + 2 x(7,27) * longer_name_of_a_column(27) + 
2 x(7,28) * longer_name_of_a_column(28) + 2 x(7,29) * longer_name_of_a_column(29) + 
2 x(7,30) * longer_name_of_a_column(30) + 2 x(8,1) * longer_name_of_a_column(1) + 
2 x(8,2) * longer_name_of_a_column(2) + 2 x(8,3) * longer_name_of_a_column(3) + 
2 x(8,4) * longer_name_of_a_column(4) + 2 x(8,5) * longer_name_of_a_column(5) + 
2 x(8,6) * longer_name_of_a_column(6) + 2 x(8,7) * longer_name_of_a_column(7) + 
2 x(8,8) * longer_name_of_a_column(8) + 2 x(8,9) * longer_name_of_a_column(9) + 
2 x(8,10) * longer_name_of_a_column(10) + 2 x(8,11) * longer_name_of_a_column(11) + 
2 x(8,12) * longer_name_of_a_column(12) + 2 x(8,13) * longer_name_of_a_column(13) + 
2 x(8,14) * longer_name_of_a_column(14) + 2 x(8,15) * longer_name_of_a_column(15) + 
2 x(8,16) * longer_name_of_a_column(16) + 2 x(8,17) * longer_name_of_a_column(17) + 
2 x(8,18) * longer_name_of_a_column(18) + 2 x(8,19) * longer_name_of_a_column(19) + 
2 x(8,20) * longer_name_of_a_column(20) + 2 x(8,21) * longer_name_of_a_column(21) + 
2 x(8,22) * longer_name_of_a_column(22) + 2 x(8,23) * longer_name_of_a_column(23) + 
2 x(8,24) * longer_name_of_a_column(24) + 2 x(8,25) * longer_name_of_a_column(25) + 
2 x(8,26) * longer_name_of_a_column(26) + 2 x(8,27) * longer_name_of_a_column(27) + 
2 x(8,28) * longer_name_of_a_column(28) + 2 x(8,29) * longer_name_of_a_column(29) + 
2 x(8,30) * longer_name_of_a_column(30) + 2 x(9,1) * longer_name_of_a_column(1) + 
2 x(9,2) * longer_name_of_a_column(2) + 2 x(9,3) * longer_name_of_a_column(3) + 
2 x(9,4) * longer_name_of_a_column(4) + 2 x(9,5) * longer_name_of_a_column(5) + 
2 x(9,6) * longer_name_of_a_column(6) + 2 x(9,7) * longer_name_of_a_column(7) + 
2 x(9,8) * longer_name_of_a_column(8) + 2 x(9,9) * longer_name_of_a_column(9) + 
2 x(9,10) * longer_name_of_a_column(10) + 2 x(9,11) * longer_name_of_a_column(11) + 
2 x(9,12) * longer_name_of_a_column(12) + 2 x(9,13) * longer_name_of_a_column(13) + 
2 x(9,14) * longer_name_of_a_column(14) + 2 x(9,15) * longer_name_of_a_column(15) + 
2 x(9,16) * longer_name_of_a_column(16) + 2 x(9,17) * longer_name_of_a_column(17) + 
2 x(9,18) * longer_name_of_a_column(18) + 2 x(9,19) * longer_name_of_a_column(19) + 
2 x(9,20) * longer_name_of_a_column(20) + 2 x(9,21) * longer_name_of_a_column(21) + 
2 x(9,22) * longer_name_of_a_column(22) + 2 x(9,23) * longer_name_of_a_column(23) + 
2 x(9,24) * longer_name_of_a_column(24) + 2 x(9,25) * longer_name_of_a_column(25) + 
2 x(9,26) * longer_name_of_a_column(26) + 2 x(9,27) * longer_name_of_a_column(27) + 
2 x(9,28) * longer_name_of_a_column(28) + 2 x(9,29) * longer_name_of_a_column(29) + 
2 x(9,30) * longer_name_of_a_column(30) + 2 x(10,1) * longer_name_of_a_column(1) + 
2 x(10,2) * longer_name_of_a_column(2) + 2 x(10,3) * longer_name_of_a_column(3) + 
2 x(10,4) * longer_name_of_a_column(4) + 2 x(10,5) * longer_name_of_a_column(5) + 
2 x(10,6) * longer_name_of_a_column(6) + 2 x(10,7) * longer_name_of_a_column(7) + 
2 x(10,8) * longer_name_of_a_column(8) + 2 x(10,9) * longer_name_of_a_column(9) + 
2 x(10,10) * longer_name_of_a_column(10) + 2 x(10,11) * longer_name_of_a_column(11) + 
2 x(10,12) * longer_name_of_a_column(12) + 2 x(10,13) * longer_name_of_a_column(13) + 
2 x(10,14) * longer_name_of_a_column(14) + 2 x(10,15) * longer_name_of_a_column(15) + 
2 x(10,16) * longer_name_of_a_column(16) + 2 x(10,17) * longer_name_of_a_column(17) + 
2 x(10,18) * longer_name_of_a_column(18) + 2 x(10,19) * longer_name_of_a_column(19) + 
2 x(10,20) * longer_name_of_a_column(20) + 2 x(10,21) * longer_name_of_a_column(21) + 
2 x(10,22) * longer_name_of_a_column(22) + 2 x(10,23) * longer_name_of_a_column(23) + 
2 x(10,24) * longer_name_of_a_column(24) + 2 x(10,25) * longer_name_of_a_column(25) + 
2 x(10,26) * longer_name_of_a_column(26) + 2 x(10,27) * longer_name_of_a_column(27) + 
2 x(10,28) * longer_name_of_a_column(28) + 2 x(10,29) * longer_name_of_a_column(29) + 
2 x(10,30) * longer_name_of_a_column(30) + 2 x(11,1) * longer_name_of_a_column(1) + 
2 x(11,2) * longer_name_of_a_column(2) + 2 x(11,3) * longer_name_of_a_column(3) + 
2 x(11,4) * longer_name_of_a_column(4) + 2 x(11,5) * longer_name_of_a_column(5) + 
2 x(11,6) * longer_name_of_a_column(6) + 2 x(11,7) * longer_name_of_a_column(7) + 
2 x(11,8) * longer_name_of_a_column(8) + 2 x(11,9) * longer_name_of_a_column(9) + 
2 x(11,10) * longer_name_of_a_column(10) + 2 x(11,11) * longer_name_of_a_column(11) + 
2 x(11,12) * longer_name_of_a_column(12) + 2 x(11,13) * longer_name_of_a_column(13) + 
2 x(11,14) * longer_name_of_a_column(14) + 2 x(11,15) * longer_name_of_a_column(15) + 
2 x(11,16) * longer_name_of_a_column(16) + 2 x(11,17) * longer_name_of_a_column(17) + 
2 x(11,18) * longer_name_of_a_column(18) + 2 x(11,19) * longer_name_of_a_column(19) + 
2 x(11,20) * longer_name_of_a_column(20) + 2 x(11,21) * longer_name_of_a_column(21) + 
2 x(11,22) * longer_name_of_a_column(22) + 2 x(11,23) * longer_name_of_a_column(23) + 
2 x(11,24) * longer_name_of_a_column(24) + 2 x(11,25) * longer_name_of_a_column(25) + 
2 x(11,26) * longer_name_of_a_column(26) + 2 x(11,27) * longer_name_of_a_column(27) + 
2 x(11,28) * longer_name_of_a_column(28) + 2 x(11,29) * longer_name_of_a_column(29) + 
2 x(11,30) * longer_name_of_a_column(30) + 2 x(12,1) * longer_name_of_a_column(1) + 
2 x(12,2) * longer_name_of_a_column(2) + 2 x(12,3) * longer_name_of_a_column(3) + 
2 x(12,4) * longer_name_of_a_column(4) + 2 x(12,5) * longer_name_of_a_column(5) + 
2 x(12,6) * longer_name_of_a_column(6) + 2 x(12,7) * longer_name_of_a_column(7) + 
2 x(12,8) * longer_name_of_a_column(8) + 2 x(12,9) * longer_name_of_a_column(9) + 
2 x(12,10) * longer_name_of_a_column(10) + 2 x(12,11) * longer_name_of_a_column(11) + 
2 x(12,12) * longer_name_of_a_column(12) + 2 x(12,13) * longer_name_of_a_column(13) + 
2 x(12,14) * longer_name_of_a_column(14) + 2 x(12,15) * longer_name_of_a_column(15) + 
2 x(12,16) * longer_name_of_a_column(16) + 2 x(12,17) * longer_name_of_a_column(17) + 
2 x(12,18) * longer_name_of_a_column(18) + 2 x(12,19) * longer_name_of_a_column(19) + 
2 x(12,20) * longer_name_of_a_column(20) + 2 x(12,21) * longer_name_of_a_column(21) + 
2 x(12,22) * longer_name_of_a_column(22) + 2 x(12,23) * longer_name_of_a_column(23) + 
2 x(12,24) * longer_name_of_a_column(24) + 2 x(12,25) * longer_name_of_a_column(25) + 
2 x(12,26) * longer_name_of_a_column(26) + 2 x(12,27) * longer_name_of_a_column(27) + 
2 x(12,28) * longer_name_of_a_column(28) + 2 x(12,29) * longer_name_of_a_column(29) + 
2 x(12,30) * longer_name_of_a_column(30) + 2 x(13,1) * longer_name_of_a_column(1) + 
2 x(13,2) * longer_name_of_a_column(2) + 2 x(13,3) * longer_name_of_a_column(3) + 
2 x(13,4) * longer_name_of_a_column(4) + 2 x(13,5) * longer_name_of_a_column(5) + 
2 x(13,6) * longer_name_of_a_column(6) + 2 x(13,7) * longer_name_of_a_column(7) + 
2 x(13,8) * longer_name_of_a_column(8) + 2 x(13,9) * longer_name_of_a_column(9) + 
2 x(13,10) * longer_name_of_a_column(10) + 2 x(13,11) * longer_name_of_a_column(11) + 
2 x(13,12) * longer_name_of_a_column(12) + 2 x(13,13) * longer_name_of_a_column(13) + 
2 x(13,14) * longer_name_of_a_column(14) + 2 x(13,15) * longer_name_of_a_column(15) + 
2 x(13,16) * longer_name_of_a_column(16) + 2 x(13,17) * longer_name_of_a_column(17) + 
2 x(13,18) * longer_name_of_a_column(18) + 2 x(13,19) * longer_name_of_a_column(19) + 
2 x(13,20) * longer_name_of_a_column(20) + 2 x(13,21) * longer_name_of_a_column(21) + 
2 x(13,22) * longer_name_of_a_column(22) + 2 x(13,23) * longer_name_of_a_column(23) + 
2 x(13,24) * longer_name_of_a_column(24) + 2 x(13,25) * longer_name_of_a_column(25) + 
2 x(13,26) * longer_name_of_a_column(26) + 2 x(13,27) * longer_name_of_a_column(27) + 
2 x(13,28) * longer_name_of_a_column(28) + 2 x(13,29) * longer_name_of_a_column(29) + 
2 x(13,30) * longer_name_of_a_column(30) + 2 x(14,1) * longer_name_of_a_column(1) + 
2 x(14,2) * longer_name_of_a_column(2) + 2 x(14,3) * longer_name_of_a_column(3) + 
2 x(14,4) * longer_name_of_a_column(4) + 2 x(14,5) * longer_name_of_a_column(5) + 
2 x(14,6) * longer_name_of_a_column(6) + 2 x(14,7) * longer_name_of_a_column(7) + 
2 x(14,8) * longer_name_of_a_column(8) + 2 x(14,9) * longer_name_of_a_column(9) + 
2 x(14,10) * longer_name_of_a_column(10) + 2 x(14,11) * longer_name_of_a_column(11) + 
2 x(14,12) * longer_name_of_a_column(12) + 2 x(14,13) * longer_name_of_a_column(13) + 
2 x(14,14) * longer_name_of_a_column(14) + 2 x(14,15) * longer_name_of_a_column(15) + 
2 x(14,16) * longer_name_of_a_column(16) + 2 x(14,17) * longer_name_of_a_column(17) + 
2 x(14,18) * longer_name_of_a_column(18) + 2 x(14,19) * longer_name_of_a_column(19) + 
2 x(14,20) * longer_name_of_a_column(20) + 2 x(14,21) * longer_name_of_a_column(21) + 
2 x(14,22) * longer_name_of_a_column(22) + 2 x(14,23) * longer_name_of_a_column(23) + 
2 x(14,24) * longer_name_of_a_column(24) + 2 x(14,25) * longer_name_of_a_column(25) + 
2 x(14,26) * longer_name_of_a_column(26) + 2 x(14,27) * longer_name_of_a_column(27) + 
2 x(14,28) * longer_name_of_a_column(28) + 2 x(14,29) * longer_name_of_a_column(29) + 
2 x(14,30) * longer_name_of_a_column(30) + 2 x(15,1) * longer_name_of_a_column(1) + 
2 x(15,2) * longer_name_of_a_column(2) + 2 x(15,3) * longer_name_of_a_column(3) + 
2 x(15,4) * longer_name_of_a_column(4) + 2 x(15,5) * longer_name_of_a_column(5) + 
2 x(15,6) * longer_name_of_a_column(6) + 2 x(15,7) * longer_name_of_a_column(7) + 
2 x(15,8) * longer_name_of_a_column(8) + 2 x(15,9) * longer_name_of_a_column(9) + 
2 x(15,10) * longer_name_of_a_column(10) + 2 x(15,11) * longer_name_of_a_column(11) + 
2 x(15,12) * longer_name_of_a_column(12) + 2 x(15,13) * longer_name_of_a_column(13) + 
2 x(15,14) * longer_name_of_a_column(14) + 2 x(15,15) * longer_name_of_a_column(15) + 
2 x(15,16) * longer_name_of_a_column(16) + 2 x(15,17) * longer_name_of_a_column(17) + 
2 x(15,18) * longer_name_of_a_column(18) + 2 x(15,19) * longer_name_of_a_column(19) + 
2 x(15,20) * longer_name_of_a_column(20) + 2 x(15,21) * longer_name_of_a_column(21) + 
2 x(15,22) * longer_name_of_a_column(22) + 2 x(15,23) * longer_name_of_a_column(23) + 
2 x(15,24) * longer_name_of_a_column(24) + 2 x(15,25) * longer_name_of_a_column(25) + 
2 x(15,26) * longer_name_of_a_column(26) + 2 x(15,27) * longer_name_of_a_column(27) + 
2 x(15,28) * longer_name_of_a_column(28) + 2 x(15,29) * longer_name_of_a_column(29) + 
2 x(15,30) * longer_name_of_a_column(30) + 2 x(16,1) * longer_name_of_a_column(1) + 
2 x(16,2) * longer_name_of_a_column(2) + 2 x(16,3) * longer_name_of_a_column(3) + 
2 x(16,4) * longer_name_of_a_column(4) + 2 x(16,5) * longer_name_of_a_column(5) + 
2 x(16,6) * longer_name_of_a_column(6) + 2 x(16,7) * longer_name_of_a_column(7) + 
2 x(16,8) * longer_name_of_a_column(8) + 2 x(16,9) * longer_name_of_a_column(9) + 
2 x(16,10) * longer_name_of_a_column(10) + 2 x(16,11) * longer_name_of_a_column(11) + 
2 x(16,12) * longer_name_of_a_column(12) + 2 x(16,13) * longer_name_of_a_column(13) + 
2 x(16,14) * longer_name_of_a_column(14) + 2 x(16,15) * longer_name_of_a_column(15) + 
2 x(16,16) * longer_name_of_a_column(16) + 2 x(16,17) * longer_name_of_a_column(17) + 
2 x(16,18) * longer_name_of_a_column(18) + 2 x(16,19) * longer_name_of_a_column(19) + 
2 x(16,20) * longer_name_of_a_column(20) + 2 x(16,21) * longer_name_of_a_column(21) + 
2 x(16,22) * longer_name_of_a_column(22) + 2 x(16,23) * longer_name_of_a_column(23) + 
2 x(16,24) * longer_name_of_a_column(24) + 2 x(16,25) * longer_name_of_a_column(25) + 
2 x(16,26) * longer_name_of_a_column(26) + 2 x(16,27) * longer_name_of_a_column(27) + 
2 x(16,28) * longer_name_of_a_column(28) + 2 x(16,29) * longer_name_of_a_column(29) + 
2 x(16,30) * longer_name_of_a_column(30) + 2 x(17,1) * longer_name_of_a_column(1) + 
2 x(17,2) * longer_name_of_a_column(2) + 2 x(17,3) * longer_name_of_a_column(3) + 
2 x(17,4) * longer_name_of_a_column(4) + 2 x(17,5) * longer_name_of_a_column(5) + 
2 x(17,6) * longer_name_of_a_column(6) + 2 x(17,7) * longer_name_of_a_column(7) + 
2 x(17,8) * longer_name_of_a_column(8) + 2 x(17,9) * longer_name_of_a_column(9) + 
2 x(17,10) * longer_name_of_a_column(10) + 2 x(17,11) * longer_name_of_a_column(11) + 
2 x(17,12) * longer_name_of_a_column(12) + 2 x(17,13) * longer_name_of_a_column(13) + 
2 x(17,14) * longer_name_of_a_column(14) + 2 x(17,15) * longer_name_of_a_column(15) + 
2 x(17,16) * longer_name_of_a_column(16) + 2 x(17,17) * longer_name_of_a_column(17) + 
2 x(17,18) * longer_name_of_a_column(18) + 2 x(17,19) * longer_name_of_a_column(19) + 
2 x(17,20) * longer_name_of_a_column(20) + 2 x(17,21) * longer_name_of_a_column(21) + 
2 x(17,22) * longer_name_of_a_column(22) + 2 x(17,23) * longer_name_of_a_column(23) + 
2 x(17,24) * longer_name_of_a_column(24) + 2 x(17,25) * longer_name_of_a_column(25) + 
2 x(17,26) * longer_name_of_a_column(26) + 2 x(17,27) * longer_name_of_a_column(27) + 
2 x(17,28) * longer_name_of_a_column(28) + 2 x(17,29) * longer_name_of_a_column(29) + 
2 x(17,30) * longer_name_of_a_column(30) + 2 x(18,1) * longer_name_of_a_column(1) + 
2 x(18,2) * longer_name_of_a_column(2) + 2 x(18,3) * longer_name_of_a_column(3) + 
2 x(18,4) * longer_name_of_a_column(4) + 2 x(18,5) * longer_name_of_a_column(5) + 
2 x(18,6) * longer_name_of_a_column(6) + 2 x(18,7) * longer_name_of_a_column(7) + 
2 x(18,8) * longer_name_of_a_column(8) + 2 x(18,9) * longer_name_of_a_column(9) + 
2 x(18,10) * longer_name_of_a_column(10) + 2 x(18,11) * longer_name_of_a_column(11) + 
2 x(18,12) * longer_name_of_a_column(12) + 2 x(18,13) * longer_name_of_a_column(13) + 
2 x(18,14) * longer_name_of_a_column(14) + 2 x(18,15) * longer_name_of_a_column(15) + 
2 x(18,16) * longer_name_of_a_column(16) + 2 x(18,17) * longer_name_of_a_column(17) + 
2 x(18,18) * longer_name_of_a_column(18) + 2 x(18,19) * longer_name_of_a_column(19) + 
2 x(18,20) * longer_name_of_a_column(20) + 2 x(18,21) * longer_name_of_a_column(21) + 
2 x(18,22) * longer_name_of_a_column(22) + 2 x(18,23) * longer_name_of_a_column(23) + 
2 x(18,24) * longer_name_of_a_column(24) + 2 x(18,25) * longer_name_of_a_column(25) + 
2 x(18,26) * longer_name_of_a_column(26) + 2 x(18,27) * longer_name_of_a_column(27) + 
2 x(18,28) * longer_name_of_a_column(28) + 2 x(18,29) * longer_name_of_a_column(29) + 
2 x(18,30) * longer_name_of_a_column(30) + 2 x(19,1) * longer_name_of_a_column(1) + 
2 x(19,2) * longer_name_of_a_column(2) + 2 x(19,3) * longer_name_of_a_column(3) + 
2 x(19,4) * longer_name_of_a_column(4) + 2 x(19,5) * longer_name_of_a_column(5) + 
2 x(19,6) * longer_name_of_a_column(6) + 2 x(19,7) * longer_name_of_a_column(7) + 
2 x(19,8) * longer_name_of_a_column(8) + 2 x(19,9) * longer_name_of_a_column(9) + 
2 x(19,10) * longer_name_of_a_column(10) + 2 x(19,11) * longer_name_of_a_column(11) + 
2 x(19,12) * longer_name_of_a_column(12) + 2 x(19,13) * longer_name_of_a_column(13) + 
2 x(19,14) * longer_name_of_a_column(14) + 2 x(19,15) * longer_name_of_a_column(15) + 
2 x(19,16) * longer_name_of_a_column(16) + 2 x(19,17) * longer_name_of_a_column(17) + 
2 x(19,18) * longer_name_of_a_column(18) + 2 x(19,19) * longer_name_of_a_column(19) + 
2 x(19,20) * longer_name_of_a_column(20) + 2 x(19,21) * longer_name_of_a_column(21) + 
2 x(19,22) * longer_name_of_a_column(22) + 2 x(19,23) * longer_name_of_a_column(23) + 
2 x(19,24) * longer_name_of_a_column(24) + 2 x(19,25) * longer_name_of_a_column(25) + 
2 x(19,26) * longer_name_of_a_column(26) + 2 x(19,27) * longer_name_of_a_column(27) + 
2 x(19,28) * longer_name_of_a_column(28) + 2 x(19,29) * longer_name_of_a_column(29) + 
2 x(19,30) * longer_name_of_a_column(30) + 2 x(20,1) * longer_name_of_a_column(1) + 
2 x(20,2) * longer_name_of_a_column(2) + 2 x(20,3) * longer_name_of_a_column(3) + 
2 x(20,4) * longer_name_of_a_column(4) + 2 x(20,5) * longer_name_of_a_column(5) + 
2 x(20,6) * longer_name_of_a_column(6) + 2 x(20,7) * longer_name_of_a_column(7) + 
2 x(20,8) * longer_name_of_a_column(8) + 2 x(20,9) * longer_name_of_a_column(9) + 
2 x(20,10) * longer_name_of_a_column(10) + 2 x(20,11) * longer_name_of_a_column(11) + 
2 x(20,12) * longer_name_of_a_column(12) + 2 x(20,13) * longer_name_of_a_column(13) + 
2 x(20,14) * longer_name_of_a_column(14) + 2 x(20,15) * longer_name_of_a_column(15) + 
2 x(20,16) * longer_name_of_a_column(16) + 2 x(20,17) * longer_name_of_a_column(17) + 
2 x(20,18) * longer_name_of_a_column(18) + 2 x(20,19) * longer_name_of_a_column(19) + 
2 x(20,20) * longer_name_of_a_column(20) + 2 x(20,21) * longer_name_of_a_column(21) + 
2 x(20,22) * longer_name_of_a_column(22) + 2 x(20,23) * longer_name_of_a_column(23) + 
2 x(20,24) * longer_name_of_a_column(24) + 2 x(20,25) * longer_name_of_a_column(25) + 
2 x(20,26) * longer_name_of_a_column(26) + 2 x(20,27) * longer_name_of_a_column(27) + 
2 x(20,28) * longer_name_of_a_column(28) + 2 x(20,29) * longer_name_of_a_column(29) + 
2 x(20,30) * longer_name_of_a_column(30) + 2 x(21,1) * longer_name_of_a_column(1) + 
2 x(21,2) * longer_name_of_a_column(2) + 2 x(21,3) * longer_name_of_a_column(3) + 
2 x(21,4) * longer_name_of_a_column(4) + 2 x(21,5) * longer_name_of_a_column(5) + 
2 x(21,6) * longer_name_of_a_column(6) + 2 x(21,7) * longer_name_of_a_column(7) + 
2 x(21,8) * longer_name_of_a_column(8) + 2 x(21,9) * longer_name_of_a_column(9) + 
2 x(21,10) * longer_name_of_a_column(10) + 2 x(21,11) * longer_name_of_a_column(11) + 
2 x(21,12) * longer_name_of_a_column(12) + 2 x(21,13) * longer_name_of_a_column(13) + 
2 x(21,14) * longer_name_of_a_column(14) + 2 x(21,15) * longer_name_of_a_column(15) + 
2 x(21,16) * longer_name_of_a_column(16) + 2 x(21,17) * longer_name_of_a_column(17) + 
2 x(21,18) * longer_name_of_a_column(18) + 2 x(21,19) * longer_name_of_a_column(19) + 
2 x(21,20) * longer_name_of_a_column(20) + 2 x(21,21) * longer_name_of_a_column(21) + 
2 x(21,22) * longer_name_of_a_column(22) + 2 x(21,23) * longer_name_of_a_column(23) + 
2 x(21,24) * longer_name_of_a_column(24) + 2 x(21,25) * longer_name_of_a_column(25) + 
2 x(21,26) * longer_name_of_a_column(26) + 2 x(21,27) * longer_name_of_a_column(27) + 
2 x(21,28) * longer_name_of_a_column(28) + 2 x(21,29) * longer_name_of_a_column(29) + 
2 x(21,30) * longer_name_of_a_column(30) + 2 x(22,1) * longer_name_of_a_column(1) + 
2 x(22,2) * longer_name_of_a_column(2) + 2 x(22,3) * longer_name_of_a_column(3) + 
2 x(22,4) * longer_name_of_a_column(4) + 2 x(22,5) * longer_name_of_a_column(5) + 
2 x(22,6) * longer_name_of_a_column(6) + 2 x(22,7) * longer_name_of_a_column(7) + 
2 x(22,8) * longer_name_of_a_column(8) + 2 x(22,9) * longer_name_of_a_column(9) + 
2 x(22,10) * longer_name_of_a_column(10) + 2 x(22,11) * longer_name_of_a_column(11) + 
2 x(22,12) * longer_name_of_a_column(12) + 2 x(22,13) * longer_name_of_a_column(13) + 
2 x(22,14) * longer_name_of_a_column(14) + 2 x(22,15) * longer_name_of_a_column(15) + 
2 x(22,16) * longer_name_of_a_column(16) + 2 x(22,17) * longer_name_of_a_column(17) + 
2 x(22,18) * longer_name_of_a_column(18) + 2 x(22,19) * longer_name_of_a_column(19) + 
2 x(22,20) * longer_name_of_a_column(20) + 2 x(22,21) * longer_name_of_a_column(21) + 
2 x(22,22) * longer_name_of_a_column(22) + 2 x(22,23) * longer_name_of_a_column(23) + 
2 x(22,24) * longer_name_of_a_column(24) + 2 x(22,25) * longer_name_of_a_column(25) + 
2 x(22,26) * longer_name_of_a_column(26) + 2 x(22,27) * longer_name_of_a_column(27) + 
2 x(22,28) * longer_name_of_a_column(28) + 2 x(22,29) * longer_name_of_a_column(29) + 
2 x(22,30) * longer_name_of_a_column(30) + 2 x(23,1) * longer_name_of_a_column(1) + 
2 x(23,2) * longer_name_of_a_column(2) + 2 x(23,3) * longer_name_of_a_column(3) + 
2 x(23,4) * longer_name_of_a_column(4) + 2 x(23,5) * longer_name_of_a_column(5) + 
2 x(23,6) * longer_name_of_a_column(6) + 2 x(23,7) * longer_name_of_a_column(7) + 
2 x(23,8) * longer_name_of_a_column(8) + 2 x(23,9) * longer_name_of_a_column(9) + 
2 x(23,10) * longer_name_of_a_column(10) + 2 x(23,11) * longer_name_of_a_column(11) + 
2 x(23,12) * longer_name_of_a_column(12) + 2 x(23,13) * longer_name_of_a_column(13) + 
2 x(23,14) * longer_name_of_a_column(14) + 2 x(23,15) * longer_name_of_a_column(15) + 
2 x(23,16) * longer_name_of_a_column(16) + 2 x(23,17) * longer_name_of_a_column(17) + 
2 x(23,18) * longer_name_of_a_column(18) + 2 x(23,19) * longer_name_of_a_column(19) + 
2 x(23,20) * longer_name_of_a_column(20) + 2 x(23,21) * longer_name_of_a_column(21) + 
2 x(23,22) * longer_name_of_a_column(22) + 2 x(23,23) * longer_name_of_a_column(23) + 
2 x(23,24) * longer_name_of_a_column(24) + 2 x(23,25) * longer_name_of_a_column(25) + 
2 x(23,26) * longer_name_of_a_column(26) + 2 x(23,27) * longer_name_of_a_column(27) + 
2 x(23,28) * longer_name_of_a_column(28) + 2 x(23,29) * longer_name_of_a_column(29) + 
2 x(23,30) * longer_name_of_a_column(30) + 2 x(24,1) * longer_name_of_a_column(1) + 
2 x(24,2) * longer_name_of_a_column(2) + 2 x(24,3) * longer_name_of_a_column(3) + 
2 x(24,4) * longer_name_of_a_column(4) + 2 x(24,5) * longer_name_of_a_column(5) + 
2 x(24,6) * longer_name_of_a_column(6) + 2 x(24,7) * longer_name_of_a_column(7) + 
2 x(24,8) * longer_name_of_a_column(8) + 2 x(24,9) * longer_name_of_a_column(9) + 
2 x(24,10) * longer_name_of_a_column(10) + 2 x(24,11) * longer_name_of_a_column(11) + 
2 x(24,12) * longer_name_of_a_column(12) + 2 x(24,13) * longer_name_of_a_column(13) + 
2 x(24,14) * longer_name_of_a_column(14) + 2 x(24,15) * longer_name_of_a_column(15) + 
2 x(24,16) * longer_name_of_a_column(16) + 2 x(24,17) * longer_name_of_a_column(17) + 
2 x(24,18) * longer_name_of_a_column(18) + 2 x(24,19) * longer_name_of_a_column(19) + 
2 x(24,20) * longer_name_of_a_column(20) + 2 x(24,21) * longer_name_of_a_column(21) + 
2 x(24,22) * longer_name_of_a_column(22) + 2 x(24,23) * longer_name_of_a_column(23) + 
2 x(24,24) * longer_name_of_a_column(24) + 2 x(24,25) * longer_name_of_a_column(25) + 
2 x(24,26) * longer_name_of_a_column(26) + 2 x(24,27) * longer_name_of_a_column(27) + 
2 x(24,28) * longer_name_of_a_column(28) + 2 x(24,29) * longer_name_of_a_column(29) + 
2 x(24,30) * longer_name_of_a_column(30) + 2 x(25,1) * longer_name_of_a_column(1) + 
2 x(25,2) * longer_name_of_a_column(2) + 2 x(25,3) * longer_name_of_a_column(3) + 
2 x(25,4) * longer_name_of_a_column(4) + 2 x(25,5) * longer_name_of_a_column(5) + 
2 x(25,6) * longer_name_of_a_column(6) + 2 x(25,7) * longer_name_of_a_column(7) + 
2 x(25,8) * longer_name_of_a_column(8) + 2 x(25,9) * longer_name_of_a_column(9) + 
2 x(25,10) * longer_name_of_a_column(10) + 2 x(25,11) * longer_name_of_a_column(11) + 
2 x(25,12) * longer_name_of_a_column(12) + 2 x(25,13) * longer_name_of_a_column(13) + 
2 x(25,14) * longer_name_of_a_column(14) + 2 x(25,15) * longer_name_of_a_column(15) + 
2 x(25,16) * longer_name_of_a_column(16) + 2 x(25,17) * longer_name_of_a_column(17) + 
2 x(25,18) * longer_name_of_a_column(18) + 2 x(25,19) * longer_name_of_a_column(19) + 
2 x(25,20) * longer_name_of_a_column(20) + 2 x(25,21) * longer_name_of_a_column(21) + 
2 x(25,22) * longer_name_of_a_column(22) + 2 x(25,23) * longer_name_of_a_column(23) + 
2 x(25,24) * longer_name_of_a_column(24) + 2 x(25,25) * longer_name_of_a_column(25) + 
2 x(25,26) * longer_name_of_a_column(26) + 2 x(25,27) * longer_name_of_a_column(27) + 
2 x(25,28) * longer_name_of_a_column(28) + 2 x(25,29) * longer_name_of_a_column(29) + 
2 x(25,30) * longer_name_of_a_column(30) + 2 x(26,1) * longer_name_of_a_column(1) + 
2 x(26,2) * longer_name_of_a_column(2) + 2 x(26,3) * longer_name_of_a_column(3) + 
2 x(26,4) * longer_name_of_a_column(4) + 2 x(26,5) * longer_name_of_a_column(5) + 
2 x(26,6) * longer_name_of_a_column(6) + 2 x(26,7) * longer_name_of_a_column(7) + 
2 x(26,8) * longer_name_of_a_column(8) + 2 x(26,9) * longer_name_of_a_column(9) + 
2 x(26,10) * longer_name_of_a_column(10) + 2 x(26,11) * longer_name_of_a_column(11) + 
2 x(26,12) * longer_name_of_a_column(12) + 2 x(26,13) * longer_name_of_a_column(13) + 
2 x(26,14) * longer_name_of_a_column(14) + 2 x(26,15) * longer_name_of_a_column(15) + 
2 x(26,16) * longer_name_of_a_column(16) + 2 x(26,17) * longer_name_of_a_column(17) + 
2 x(26,18) * longer_name_of_a_column(18) + 2 x(26,19) * longer_name_of_a_column(19) + 
2 x(26,20) * longer_name_of_a_column(20) + 2 x(26,21) * longer_name_of_a_column(21) + 
2 x(26,22) * longer_name_of_a_column(22) + 2 x(26,23) * longer_name_of_a_column(23) + 
2 x(26,24) * longer_name_of_a_column(24) + 2 x(26,25) * longer_name_of_a_column(25) + 
2 x(26,26) * longer_name_of_a_column(26) + 2 x(26,27) * longer_name_of_a_column(27) + 
2 x(26,28) * longer_name_of_a_column(28) + 2 x(26,29) * longer_name_of_a_column(29) + 
2 x(26,30) * longer_name_of_a_column(30) + 2 x(27,1) * longer_name_of_a_column(1) + 
2 x(27,2) * longer_name_of_a_column(2) + 2 x(27,3) * longer_name_of_a_column(3) + 
2 x(27,4) * longer_name_of_a_column(4) + 2 x(27,5) * longer_name_of_a_column(5) + 
2 x(27,6) * longer_name_of_a_column(6) + 2 x(27,7) * longer_name_of_a_column(7) + 
2 x(27,8) * longer_name_of_a_column(8) + 2 x(27,9) * longer_name_of_a_column(9) + 
2 x(27,10) * longer_name_of_a_column(10) + 2 x(27,11) * longer_name_of_a_column(11) + 
2 x(27,12) * longer_name_of_a_column(12) + 2 x(27,13) * longer_name_of_a_column(13) + 
2 x(27,14) * longer_name_of_a_column(14) + 2 x(27,15) * longer_name_of_a_column(15) + 
2 x(27,16) * longer_name_of_a_column(16) + 2 x(27,17) * longer_name_of_a_column(17) + 
2 x(27,18) * longer_name_of_a_column(18) + 2 x(27,19) * longer_name_of_a_column(19) + 
2 x(27,20) * longer_name_of_a_column(20) + 2 x(27,21) * longer_name_of_a_column(21) + 
2 x(27,22) * longer_name_of_a_column(22) + 2 x(27,23) * longer_name_of_a_column(23) + 
2 x(27,24) * longer_name_of_a_column(24) + 2 x(27,25) * longer_name_of_a_column(25) + 
2 x(27,26) * longer_name_of_a_column(26) + 2 x(27,27) * longer_name_of_a_column(27) + 
2 x(27,28) * longer_name_of_a_column(28) + 2 x(27,29) * longer_name_of_a_column(29) + 
2 x(27,30) * longer_name_of_a_column(30) + 2 x(28,1) * longer_name_of_a_column(1) + 
2 x(28,2) * longer_name_of_a_column(2) + 2 x(28,3) * longer_name_of_a_column(3) + 
2 x(28,4) * longer_name_of_a_column(4) + 2 x(28,5) * longer_name_of_a_column(5) + 
2 x(28,6) * longer_name_of_a_column(6) + 2 x(28,7) * longer_name_of_a_column(7) + 
2 x(28,8) * longer_name_of_a_column(8) + 2 x(28,9) * longer_name_of_a_column(9) + 
2 x(28,10) * longer_name_of_a_column(10) + 2 x(28,11) * longer_name_of_a_column(11) + 
2 x(28,12) * longer_name_of_a_column(12) + 2 x(28,13) * longer_name_of_a_column(13) + 
2 x(28,14) * longer_name_of_a_column(14) + 2 x(28,15) * longer_name_of_a_column(15) + 
2 x(28,16) * longer_name_of_a_column(16) + 2 x(28,17) * longer_name_of_a_column(17) + 
2 x(28,18) * longer_name_of_a_column(18) + 2 x(28,19) * longer_name_of_a_column(19) + 
2 x(28,20) * longer_name_of_a_column(20) + 2 x(28,21) * longer_name_of_a_column(21) + 
2 x(28,22) * longer_name_of_a_column(22) + 2 x(28,23) * longer_name_of_a_column(23) + 
2 x(28,24) * longer_name_of_a_column(24) + 2 x(28,25) * longer_name_of_a_column(25) + 
2 x(28,26) * longer_name_of_a_column(26) + 2 x(28,27) * longer_name_of_a_column(27) + 
2 x(28,28) * longer_name_of_a_column(28) + 2 x(28,29) * longer_name_of_a_column(29) + 
2 x(28,30) * longer_name_of_a_column(30) + 2 x(29,1) * longer_name_of_a_column(1) + 
2 x(29,2) * longer_name_of_a_column(2) + 2 x(29,3) * longer_name_of_a_column(3) + 
2 x(29,4) * longer_name_of_a_column(4) + 2 x(29,5) * longer_name_of_a_column(5) + 
2 x(29,6) * longer_name_of_a_column(6) + 2 x(29,7) * longer_name_of_a_column(7) + 
2 x(29,8) * longer_name_of_a_column(8) + 2 x(29,9) * longer_name_of_a_column(9) + 
2 x(29,10) * longer_name_of_a_column(10) + 2 x(29,11) * longer_name_of_a_column(11) + 
2 x(29,12) * longer_name_of_a_column(12) + 2 x(29,13) * longer_name_of_a_column(13) + 
2 x(29,14) * longer_name_of_a_column(14) + 2 x(29,15) * longer_name_of_a_column(15) + 
2 x(29,16) * longer_name_of_a_column(16) + 2 x(29,17) * longer_name_of_a_column(17) + 
2 x(29,18) * longer_name_of_a_column(18) + 2 x(29,19) * longer_name_of_a_column(19) + 
2 x(29,20) * longer_name_of_a_column(20) + 2 x(29,21) * longer_name_of_a_column(21) + 
2 x(29,22) * longer_name_of_a_column(22) + 2 x(29,23) * longer_name_of_a_column(23) + 
2 x(29,24) * longer_name_of_a_column(24) + 2 x(29,25) * longer_name_of_a_column(25) + 
2 x(29,26) * longer_name_of_a_column(26) + 2 x(29,27) * longer_name_of_a_column(27) + 
2 x(29,28) * longer_name_of_a_column(28) + 2 x(29,29) * longer_name_of_a_column(29) + 
2 x(29,30) * longer_name_of_a_column(30) + 2 x(30,1) * longer_name_of_a_column(1) + 
2 x(30,2) * longer_name_of_a_column(2) + 2 x(30,3) * longer_name_of_a_column(3) + 
2 x(30,4) * longer_name_of_a_column(4) + 2 x(30,5) * longer_name_of_a_column(5) + 
2 x(30,6) * longer_name_of_a_column(6) + 2 x(30,7) * longer_name_of_a_column(7) + 
2 x(30,8) * longer_name_of_a_column(8) + 2 x(30,9) * longer_name_of_a_column(9) + 
2 x(30,10) * longer_name_of_a_column(10) + 2 x(30,11) * longer_name_of_a_column(11) + 
2 x(30,12) * longer_name_of_a_column(12) + 2 x(30,13) * longer_name_of_a_column(13) + 
2 x(30,14) * longer_name_of_a_column(14) + 2 x(30,15) * longer_name_of_a_column(15) + 
2 x(30,16) * longer_name_of_a_column(16) + 2 x(30,17) * longer_name_of_a_column(17) + 
2 x(30,18) * longer_name_of_a_column(18) + 2 x(30,19) * longer_name_of_a_column(19) + 
2 x(30,20) * longer_name_of_a_column(20) + 2 x(30,21) * longer_name_of_a_column(21) + 
2 x(30,22) * longer_name_of_a_column(22) + 2 x(30,23) * longer_name_of_a_column(23) + 
2 x(30,24) * longer_name_of_a_column(24) + 2 x(30,25) * longer_name_of_a_column(25) + 
2 x(30,26) * longer_name_of_a_column(26) + 2 x(30,27) * longer_name_of_a_column(27) + 
2 x(30,28) * longer_name_of_a_column(28) + 2 x(30,29) * longer_name_of_a_column(29) + 
2 x(30,30) * longer_name_of_a_column(30) ] / 2

Subject To
_R1: x(1,30) + x(2,30) + x(3,30) + x(4,30) + x(5,30) + x(6,30) + x(7,30) + x(8,30) + 
x(9,30) + x(10,30) + x(11,30) + x(12,30) + x(13,30) + x(14,30) + x(15,30) + 
x(16,30) + x(17,30) + x(18,30) + x(19,30) + x(20,30) + x(21,30) + x(22,30) + 
x(23,30) + x(24,30) + x(25,30) + x(26,30) + x(27,30) + x(28,30) + x(29,30) + 
x(30,30) >= 2
_R2: x(1,29) + x(2,29) + x(3,29) + x(4,29) + x(5,29) + x(6,29) + x(7,29) + x(8,29) + 
x(9,29) + x(10,29) + x(11,29) + x(12,29) + x(13,29) + x(14,29) + x(15,29) + 
x(16,29) + x(17,29) + x(18,29) + x(19,29) + x(20,29) + x(21,29) + x(22,29) + 
x(23,29) + x(24,29) + x(25,29) + x(26,29) + x(27,29) + x(28,29) + x(29,29) + 
x(30,29) >= 1
_R3: x(1,28) + x(2,28) + x(3,28) + x(4,28) + x(5,28) + x(6,28) + x(7,28) + x(8,28) + 
x(9,28) + x(10,28) + x(11,28) + x(12,28) + x(13,28) + x(14,28) + x(15,28) + 
x(16,28) + x(17,28) + x(18,28) + x(19,28) + x(20,28) + x(21,28) + x(22,28) + 
x(23,28) + x(24,28) + x(25,28) + x(26,28) + x(27,28) + x(28,28) + x(29,28) + 
x(30,28) >= 0
_R4: x(1,27) + x(2,27) + x(3,27) + x(4,27) + x(5,27) + x(6,27) + x(7,27) + x(8,27) + 
x(9,27) + x(10,27) + x(11,27) + x(12,27) + x(13,27) + x(14,27) + x(15,27) + 
x(16,27) + x(17,27) + x(18,27) + x(19,27) + x(20,27) + x(21,27) + x(22,27) + 
x(23,27) + x(24,27) + x(25,27) + x(26,27) + x(27,27) + x(28,27) + x(29,27) + 
x(30,27) >= 6
_R5: x(1,26) + x(2,26) + x(3,26) + x(4,26) + x(5,26) + x(6,26) + x(7,26) + x(8,26) + 
x(9,26) + x(10,26) + x(11,26) + x(12,26) + x(13,26) + x(14,26) + x(15,26) + 
x(16,26) + x(17,26) + x(18,26) + x(19,26) + x(20,26) + x(21,26) + x(22,26) + 
x(23,26) + x(24,26) + x(25,26) + x(26,26) + x(27,26) + x(28,26) + x(29,26) + 
x(30,26) >= 5
_R6: x(1,25) + x(2,25) + x(3,25) + x(4,25) + x(5,25) + x(6,25) + x(7,25) + x(8,25) + 
x(9,25) + x(10,25) + x(11,25) + x(12,25) + x(13,25) + x(14,25) + x(15,25) + 
x(16,25) + x(17,25) + x(18,25) + x(19,25) + x(20,25) + x(21,25) + x(22,25) + 
x(23,25) + x(24,25) + x(25,25) + x(26,25) + x(27,25) + x(28,25) + x(29,25) + 
x(30,25) >= 4
_R7: x(1,24) + x(2,24) + x(3,24) + x(4,24) + x(5,24) + x(6,24) + x(7,24) + x(8,24) + 
x(9,24) + x(10,24) + x(11,24) + x(12,24) + x(13,24) + x(14,24) + x(15,24) + 
x(16,24) + x(17,24) + x(18,24) + x(19,24) + x(20,24) + x(21,24) + x(22,24) + 
x(23,24) + x(24,24) + x(25,24) + x(26,24) + x(27,24) + x(28,24) + x(29,24) + 
x(30,24) >= 3
_R8: x(1,23) + x(2,23) + x(3,23) + x(4,23) + x(5,23) + x(6,23) + x(7,23) + x(8,23) + 
x(9,23) + x(10,23) + x(11,23) + x(12,23) + x(13,23) + x(14,23) + x(15,23) + 
x(16,23) + x(17,23) + x(18,23) + x(19,23) + x(20,23) + x(21,23) + x(22,23) + 
x(23,23) + x(24,23) + x(25,23) + x(26,23) + x(27,23) + x(28,23) + x(29,23) + 
x(30,23) >= 2
_R9: x(1,22) + x(2,22) + x(3,22) + x(4,22) + x(5,22) + x(6,22) + x(7,22) + x(8,22) + 
x(9,22) + x(10,22) + x(11,22) + x(12,22) + x(13,22) + x(14,22) + x(15,22) + 
x(16,22) + x(17,22) + x(18,22) + x(19,22) + x(20,22) + x(21,22) + x(22,22) + 
x(23,22) + x(24,22) + x(25,22) + x(26,22) + x(27,22) + x(28,22) + x(29,22) + 
x(30,22) >= 1
_R10: x(1,21) + x(2,21) + x(3,21) + x(4,21) + x(5,21) + x(6,21) + x(7,21) + 
x(8,21) + x(9,21) + x(10,21) + x(11,21) + x(12,21) + x(13,21) + x(14,21) + x(15,21) + 
x(16,21) + x(17,21) + x(18,21) + x(19,21) + x(20,21) + x(21,21) + x(22,21) + 
x(23,21) + x(24,21) + x(25,21) + x(26,21) + x(27,21) + x(28,21) + x(29,21) + 
x(30,21) >= 0
_R11: x(1,20) + x(2,20) + x(3,20) + x(4,20) + x(5,20) + x(6,20) + x(7,20) + 
x(8,20) + x(9,20) + x(10,20) + x(11,20) + x(12,20) + x(13,20) + x(14,20) + x(15,20) + 
x(16,20) + x(17,20) + x(18,20) + x(19,20) + x(20,20) + x(21,20) + x(22,20) + 
x(23,20) + x(24,20) + x(25,20) + x(26,20) + x(27,20) + x(28,20) + x(29,20) + 
x(30,20) >= 6
_R12: x(1,19) + x(2,19) + x(3,19) + x(4,19) + x(5,19) + x(6,19) + x(7,19) + 
x(8,19) + x(9,19) + x(10,19) + x(11,19) + x(12,19) + x(13,19) + x(14,19) + x(15,19) + 
x(16,19) + x(17,19) + x(18,19) + x(19,19) + x(20,19) + x(21,19) + x(22,19) + 
x(23,19) + x(24,19) + x(25,19) + x(26,19) + x(27,19) + x(28,19) + x(29,19) + 
x(30,19) >= 5
_R13: x(1,18) + x(2,18) + x(3,18) + x(4,18) + x(5,18) + x(6,18) + x(7,18) + 
x(8,18) + x(9,18) + x(10,18) + x(11,18) + x(12,18) + x(13,18) + x(14,18) + x(15,18) + 
x(16,18) + x(17,18) + x(18,18) + x(19,18) + x(20,18) + x(21,18) + x(22,18) + 
x(23,18) + x(24,18) + x(25,18) + x(26,18) + x(27,18) + x(28,18) + x(29,18) + 
x(30,18) >= 4
_R14: x(1,17) + x(2,17) + x(3,17) + x(4,17) + x(5,17) + x(6,17) + x(7,17) + 
x(8,17) + x(9,17) + x(10,17) + x(11,17) + x(12,17) + x(13,17) + x(14,17) + x(15,17) + 
x(16,17) + x(17,17) + x(18,17) + x(19,17) + x(20,17) + x(21,17) + x(22,17) + 
x(23,17) + x(24,17) + x(25,17) + x(26,17) + x(27,17) + x(28,17) + x(29,17) + 
x(30,17) >= 3
_R15: x(1,16) + x(2,16) + x(3,16) + x(4,16) + x(5,16) + x(6,16) + x(7,16) + 
x(8,16) + x(9,16) + x(10,16) + x(11,16) + x(12,16) + x(13,16) + x(14,16) + x(15,16) + 
x(16,16) + x(17,16) + x(18,16) + x(19,16) + x(20,16) + x(21,16) + x(22,16) + 
x(23,16) + x(24,16) + x(25,16) + x(26,16) + x(27,16) + x(28,16) + x(29,16) + 
x(30,16) >= 2
_R16: x(1,15) + x(2,15) + x(3,15) + x(4,15) + x(5,15) + x(6,15) + x(7,15) + 
x(8,15) + x(9,15) + x(10,15) + x(11,15) + x(12,15) + x(13,15) + x(14,15) + x(15,15) + 
x(16,15) + x(17,15) + x(18,15) + x(19,15) + x(20,15) + x(21,15) + x(22,15) + 
x(23,15) + x(24,15) + x(25,15) + x(26,15) + x(27,15) + x(28,15) + x(29,15) + 
x(30,15) >= 1
_R17: x(1,14) + x(2,14) + x(3,14) + x(4,14) + x(5,14) + x(6,14) + x(7,14) + 
x(8,14) + x(9,14) + x(10,14) + x(11,14) + x(12,14) + x(13,14) + x(14,14) + x(15,14) + 
x(16,14) + x(17,14) + x(18,14) + x(19,14) + x(20,14) + x(21,14) + x(22,14) + 
x(23,14) + x(24,14) + x(25,14) + x(26,14) + x(27,14) + x(28,14) + x(29,14) + 
x(30,14) >= 0
_R18: x(1,13) + x(2,13) + x(3,13) + x(4,13) + x(5,13) + x(6,13) + x(7,13) + 
x(8,13) + x(9,13) + x(10,13) + x(11,13) + x(12,13) + x(13,13) + x(14,13) + x(15,13) + 
x(16,13) + x(17,13) + x(18,13) + x(19,13) + x(20,13) + x(21,13) + x(22,13) + 
x(23,13) + x(24,13) + x(25,13) + x(26,13) + x(27,13) + x(28,13) + x(29,13) + 
x(30,13) >= 6
_R19: x(1,12) + x(2,12) + x(3,12) + x(4,12) + x(5,12) + x(6,12) + x(7,12) + 
x(8,12) + x(9,12) + x(10,12) + x(11,12) + x(12,12) + x(13,12) + x(14,12) + x(15,12) + 
x(16,12) + x(17,12) + x(18,12) + x(19,12) + x(20,12) + x(21,12) + x(22,12) + 
x(23,12) + x(24,12) + x(25,12) + x(26,12) + x(27,12) + x(28,12) + x(29,12) + 
x(30,12) >= 5
_R20: x(1,11) + x(2,11) + x(3,11) + x(4,11) + x(5,11) + x(6,11) + x(7,11) + 
x(8,11) + x(9,11) + x(10,11) + x(11,11) + x(12,11) + x(13,11) + x(14,11) + x(15,11) + 
x(16,11) + x(17,11) + x(18,11) + x(19,11) + x(20,11) + x(21,11) + x(22,11) + 
x(23,11) + x(24,11) + x(25,11) + x(26,11) + x(27,11) + x(28,11) + x(29,11) + 
x(30,11) >= 4
_R21: x(1,10) + x(2,10) + x(3,10) + x(4,10) + x(5,10) + x(6,10) + x(7,10) + 
x(8,10) + x(9,10) + x(10,10) + x(11,10) + x(12,10) + x(13,10) + x(14,10) + x(15,10) + 
x(16,10) + x(17,10) + x(18,10) + x(19,10) + x(20,10) + x(21,10) + x(22,10) + 
x(23,10) + x(24,10) + x(25,10) + x(26,10) + x(27,10) + x(28,10) + x(29,10) + 
x(30,10) >= 3
_R22: x(1,9) + x(2,9) + x(3,9) + x(4,9) + x(5,9) + x(6,9) + x(7,9) + x(8,9) + 
x(9,9) + x(10,9) + x(11,9) + x(12,9) + x(13,9) + x(14,9) + x(15,9) + x(16,9) + 
x(17,9) + x(18,9) + x(19,9) + x(20,9) + x(21,9) + x(22,9) + x(23,9) + x(24,9) + 
x(25,9) + x(26,9) + x(27,9) + x(28,9) + x(29,9) + x(30,9) >= 2
_R23: x(1,8) + x(2,8) + x(3,8) + x(4,8) + x(5,8) + x(6,8) + x(7,8) + x(8,8) + 
x(9,8) + x(10,8) + x(11,8) + x(12,8) + x(13,8) + x(14,8) + x(15,8) + x(16,8) + 
x(17,8) + x(18,8) + x(19,8) + x(20,8) + x(21,8) + x(22,8) + x(23,8) + x(24,8) + 
x(25,8) + x(26,8) + x(27,8) + x(28,8) + x(29,8) + x(30,8) >= 1
_R24: x(1,7) + x(2,7) + x(3,7) + x(4,7) + x(5,7) + x(6,7) + x(7,7) + x(8,7) + 
x(9,7) + x(10,7) + x(11,7) + x(12,7) + x(13,7) + x(14,7) + x(15,7) + x(16,7) + 
x(17,7) + x(18,7) + x(19,7) + x(20,7) + x(21,7) + x(22,7) + x(23,7) + x(24,7) + 
x(25,7) + x(26,7) + x(27,7) + x(28,7) + x(29,7) + x(30,7) >= 0
_R25: x(1,6) + x(2,6) + x(3,6) + x(4,6) + x(5,6) + x(6,6) + x(7,6) + x(8,6) + 
x(9,6) + x(10,6) + x(11,6) + x(12,6) + x(13,6) + x(14,6) + x(15,6) + x(16,6) + 
x(17,6) + x(18,6) + x(19,6) + x(20,6) + x(21,6) + x(22,6) + x(23,6) + x(24,6) + 
x(25,6) + x(26,6) + x(27,6) + x(28,6) + x(29,6) + x(30,6) >= 6
_R26: x(1,5) + x(2,5) + x(3,5) + x(4,5) + x(5,5) + x(6,5) + x(7,5) + x(8,5) + 
x(9,5) + x(10,5) + x(11,5) + x(12,5) + x(13,5) + x(14,5) + x(15,5) + x(16,5) + 
x(17,5) + x(18,5) + x(19,5) + x(20,5) + x(21,5) + x(22,5) + x(23,5) + x(24,5) + 
x(25,5) + x(26,5) + x(27,5) + x(28,5) + x(29,5) + x(30,5) >= 5
_R27: x(1,4) + x(2,4) + x(3,4) + x(4,4) + x(5,4) + x(6,4) + x(7,4) + x(8,4) + 
x(9,4) + x(10,4) + x(11,4) + x(12,4) + x(13,4) + x(14,4) + x(15,4) + x(16,4) + 
x(17,4) + x(18,4) + x(19,4) + x(20,4) + x(21,4) + x(22,4) + x(23,4) + x(24,4) + 
x(25,4) + x(26,4) + x(27,4) + x(28,4) + x(29,4) + x(30,4) >= 4
_R28: x(1,3) + x(2,3) + x(3,3) + x(4,3) + x(5,3) + x(6,3) + x(7,3) + x(8,3) + 
x(9,3) + x(10,3) + x(11,3) + x(12,3) + x(13,3) + x(14,3) + x(15,3) + x(16,3) + 
x(17,3) + x(18,3) + x(19,3) + x(20,3) + x(21,3) + x(22,3) + x(23,3) + x(24,3) + 
x(25,3) + x(26,3) + x(27,3) + x(28,3) + x(29,3) + x(30,3) >= 3
_R29: x(1,2) + x(2,2) + x(3,2) + x(4,2) + x(5,2) + x(6,2) + x(7,2) + x(8,2) + 
x(9,2) + x(10,2) + x(11,2) + x(12,2) + x(13,2) + x(14,2) + x(15,2) + x(16,2) + 
x(17,2) + x(18,2) + x(19,2) + x(20,2) + x(21,2) + x(22,2) + x(23,2) + x(24,2) + 
x(25,2) + x(26,2) + x(27,2) + x(28,2) + x(29,2) + x(30,2) >= 2
_R30: x(1,1) + x(2,1) + x(3,1) + x(4,1) + x(5,1) + x(6,1) + x(7,1) + x(8,1) + 
x(9,1) + x(10,1) + x(11,1) + x(12,1) + x(13,1) + x(14,1) + x(15,1) + x(16,1) + 
x(17,1) + x(18,1) + x(19,1) + x(20,1) + x(21,1) + x(22,1) + x(23,1) + x(24,1) + 
x(25,1) + x(26,1) + x(27,1) + x(28,1) + x(29,1) + x(30,1) >= 1
_R31: x(30,1) + x(30,2) + x(30,3) + x(30,4) + x(30,5) + x(30,6) + x(30,7) + 
x(30,8) + x(30,9) + x(30,10) + x(30,11) + x(30,12) + x(30,13) + x(30,14) + x(30,15) + 
x(30,16) + x(30,17) + x(30,18) + x(30,19) + x(30,20) + x(30,21) + x(30,22) + 
x(30,23) + x(30,24) + x(30,25) + x(30,26) + x(30,27) + x(30,28) + x(30,29) + 
x(30,30) + longer_name_of_a_column(30) <= 40
_R32: x(29,1) + x(29,2) + x(29,3) + x(29,4) + x(29,5) + x(29,6) + x(29,7) + 
x(29,8) + x(29,9) + x(29,10) + x(29,11) + x(29,12) + x(29,13) + x(29,14) + x(29,15) + 
x(29,16) + x(29,17) + x(29,18) + x(29,19) + x(29,20) + x(29,21) + x(29,22) + 
x(29,23) + x(29,24) + x(29,25) + x(29,26) + x(29,27) + x(29,28) + x(29,29) + 
x(29,30) + longer_name_of_a_column(29) <= 39
_R33: x(28,1) + x(28,2) + x(28,3) + x(28,4) + x(28,5) + x(28,6) + x(28,7) + 
x(28,8) + x(28,9) + x(28,10) + x(28,11) + x(28,12) + x(28,13) + x(28,14) + x(28,15) + 
x(28,16) + x(28,17) + x(28,18) + x(28,19) + x(28,20) + x(28,21) + x(28,22) + 
x(28,23) + x(28,24) + x(28,25) + x(28,26) + x(28,27) + x(28,28) + x(28,29) + 
x(28,30) + longer_name_of_a_column(28) <= 38
_R34: x(27,1) + x(27,2) + x(27,3) + x(27,4) + x(27,5) + x(27,6) + x(27,7) + 
x(27,8) + x(27,9) + x(27,10) + x(27,11) + x(27,12) + x(27,13) + x(27,14) + x(27,15) + 
x(27,16) + x(27,17) + x(27,18) + x(27,19) + x(27,20) + x(27,21) + x(27,22) + 
x(27,23) + x(27,24) + x(27,25) + x(27,26) + x(27,27) + x(27,28) + x(27,29) + 
x(27,30) + longer_name_of_a_column(27) <= 37
_R35: x(26,1) + x(26,2) + x(26,3) + x(26,4) + x(26,5) + x(26,6) + x(26,7) + 
x(26,8) + x(26,9) + x(26,10) + x(26,11) + x(26,12) + x(26,13) + x(26,14) + x(26,15) + 
x(26,16) + x(26,17) + x(26,18) + x(26,19) + x(26,20) + x(26,21) + x(26,22) + 
x(26,23) + x(26,24) + x(26,25) + x(26,26) + x(26,27) + x(26,28) + x(26,29) + 
x(26,30) + longer_name_of_a_column(26) <= 36
_R36: x(25,1) + x(25,2) + x(25,3) + x(25,4) + x(25,5) + x(25,6) + x(25,7) + 
x(25,8) + x(25,9) + x(25,10) + x(25,11) + x(25,12) + x(25,13) + x(25,14) + x(25,15) + 
x(25,16) + x(25,17) + x(25,18) + x(25,19) + x(25,20) + x(25,21) + x(25,22) + 
x(25,23) + x(25,24) + x(25,25) + x(25,26) + x(25,27) + x(25,28) + x(25,29) + 
x(25,30) + longer_name_of_a_column(25) <= 35
_R37: x(24,1) + x(24,2) + x(24,3) + x(24,4) + x(24,5) + x(24,6) + x(24,7) + 
x(24,8) + x(24,9) + x(24,10) + x(24,11) + x(24,12) + x(24,13) + x(24,14) + x(24,15) + 
x(24,16) + x(24,17) + x(24,18) + x(24,19) + x(24,20) + x(24,21) + x(24,22) + 
x(24,23) + x(24,24) + x(24,25) + x(24,26) + x(24,27) + x(24,28) + x(24,29) + 
x(24,30) + longer_name_of_a_column(24) <= 34
_R38: x(23,1) + x(23,2) + x(23,3) + x(23,4) + x(23,5) + x(23,6) + x(23,7) + 
x(23,8) + x(23,9) + x(23,10) + x(23,11) + x(23,12) + x(23,13) + x(23,14) + x(23,15) + 
x(23,16) + x(23,17) + x(23,18) + x(23,19) + x(23,20) + x(23,21) + x(23,22) + 
x(23,23) + x(23,24) + x(23,25) + x(23,26) + x(23,27) + x(23,28) + x(23,29) + 
x(23,30) + longer_name_of_a_column(23) <= 33
_R39: x(22,1) + x(22,2) + x(22,3) + x(22,4) + x(22,5) + x(22,6) + x(22,7) + 
x(22,8) + x(22,9) + x(22,10) + x(22,11) + x(22,12) + x(22,13) + x(22,14) + x(22,15) + 
x(22,16) + x(22,17) + x(22,18) + x(22,19) + x(22,20) + x(22,21) + x(22,22) + 
x(22,23) + x(22,24) + x(22,25) + x(22,26) + x(22,27) + x(22,28) + x(22,29) + 
x(22,30) + longer_name_of_a_column(22) <= 32
_R40: x(21,1) + x(21,2) + x(21,3) + x(21,4) + x(21,5) + x(21,6) + x(21,7) + 
x(21,8) + x(21,9) + x(21,10) + x(21,11) + x(21,12) + x(21,13) + x(21,14) + x(21,15) + 
x(21,16) + x(21,17) + x(21,18) + x(21,19) + x(21,20) + x(21,21) + x(21,22) + 
x(21,23) + x(21,24) + x(21,25) + x(21,26) + x(21,27) + x(21,28) + x(21,29) + 
x(21,30) + longer_name_of_a_column(21) <= 31
_R41: x(20,1) + x(20,2) + x(20,3) + x(20,4) + x(20,5) + x(20,6) + x(20,7) + 
x(20,8) + x(20,9) + x(20,10) + x(20,11) + x(20,12) + x(20,13) + x(20,14) + x(20,15) + 
x(20,16) + x(20,17) + x(20,18) + x(20,19) + x(20,20) + x(20,21) + x(20,22) + 
x(20,23) + x(20,24) + x(20,25) + x(20,26) + x(20,27) + x(20,28) + x(20,29) + 
x(20,30) + longer_name_of_a_column(20) <= 30
_R42: x(19,1) + x(19,2) + x(19,3) + x(19,4) + x(19,5) + x(19,6) + x(19,7) + 
x(19,8) + x(19,9) + x(19,10) + x(19,11) + x(19,12) + x(19,13) + x(19,14) + x(19,15) + 
x(19,16) + x(19,17) + x(19,18) + x(19,19) + x(19,20) + x(19,21) + x(19,22) + 
x(19,23) + x(19,24) + x(19,25) + x(19,26) + x(19,27) + x(19,28) + x(19,29) + 
x(19,30) + longer_name_of_a_column(19) <= 29
_R43: x(18,1) + x(18,2) + x(18,3) + x(18,4) + x(18,5) + x(18,6) + x(18,7) + 
x(18,8) + x(18,9) + x(18,10) + x(18,11) + x(18,12) + x(18,13) + x(18,14) + x(18,15) + 
x(18,16) + x(18,17) + x(18,18) + x(18,19) + x(18,20) + x(18,21) + x(18,22) + 
x(18,23) + x(18,24) + x(18,25) + x(18,26) + x(18,27) + x(18,28) + x(18,29) + 
x(18,30) + longer_name_of_a_column(18) <= 28
_R44: x(17,1) + x(17,2) + x(17,3) + x(17,4) + x(17,5) + x(17,6) + x(17,7) + 
x(17,8) + x(17,9) + x(17,10) + x(17,11) + x(17,12) + x(17,13) + x(17,14) + x(17,15) + 
x(17,16) + x(17,17) + x(17,18) + x(17,19) + x(17,20) + x(17,21) + x(17,22) + 
x(17,23) + x(17,24) + x(17,25) + x(17,26) + x(17,27) + x(17,28) + x(17,29) + 
x(17,30) + longer_name_of_a_column(17) <= 27
_R45: x(16,1) + x(16,2) + x(16,3) + x(16,4) + x(16,5) + x(16,6) + x(16,7) + 
x(16,8) + x(16,9) + x(16,10) + x(16,11) + x(16,12) + x(16,13) + x(16,14) + x(16,15) + 
x(16,16) + x(16,17) + x(16,18) + x(16,19) + x(16,20) + x(16,21) + x(16,22) + 
x(16,23) + x(16,24) + x(16,25) + x(16,26) + x(16,27) + x(16,28) + x(16,29) + 
x(16,30) + longer_name_of_a_column(16) <= 26
_R46: x(15,1) + x(15,2) + x(15,3) + x(15,4) + x(15,5) + x(15,6) + x(15,7) + 
x(15,8) + x(15,9) + x(15,10) + x(15,11) + x(15,12) + x(15,13) + x(15,14) + x(15,15) + 
x(15,16) + x(15,17) + x(15,18) + x(15,19) + x(15,20) + x(15,21) + x(15,22) + 
x(15,23) + x(15,24) + x(15,25) + x(15,26) + x(15,27) + x(15,28) + x(15,29) + 
x(15,30) + longer_name_of_a_column(15) <= 25
_R47: x(14,1) + x(14,2) + x(14,3) + x(14,4) + x(14,5) + x(14,6) + x(14,7) + 
x(14,8) + x(14,9) + x(14,10) + x(14,11) + x(14,12) + x(14,13) + x(14,14) + x(14,15) + 
x(14,16) + x(14,17) + x(14,18) + x(14,19) + x(14,20) + x(14,21) + x(14,22) + 
x(14,23) + x(14,24) + x(14,25) + x(14,26) + x(14,27) + x(14,28) + x(14,29) + 
x(14,30) + longer_name_of_a_column(14) <= 24
_R48: x(13,1) + x(13,2) + x(13,3) + x(13,4) + x(13,5) + x(13,6) + x(13,7) + 
x(13,8) + x(13,9) + x(13,10) + x(13,11) + x(13,12) + x(13,13) + x(13,14) + x(13,15) + 
x(13,16) + x(13,17) + x(13,18) + x(13,19) + x(13,20) + x(13,21) + x(13,22) + 
x(13,23) + x(13,24) + x(13,25) + x(13,26) + x(13,27) + x(13,28) + x(13,29) + 
x(13,30) + longer_name_of_a_column(13) <= 23
_R49: x(12,1) + x(12,2) + x(12,3) + x(12,4) + x(12,5) + x(12,6) + x(12,7) + 
x(12,8) + x(12,9) + x(12,10) + x(12,11) + x(12,12) + x(12,13) + x(12,14) + x(12,15) + 
x(12,16) + x(12,17) + x(12,18) + x(12,19) + x(12,20) + x(12,21) + x(12,22) + 
x(12,23) + x(12,24) + x(12,25) + x(12,26) + x(12,27) + x(12,28) + x(12,29) + 
x(12,30) + longer_name_of_a_column(12) <= 22
_R50: x(11,1) + x(11,2) + x(11,3) + x(11,4) + x(11,5) + x(11,6) + x(11,7) + 
x(11,8) + x(11,9) + x(11,10) + x(11,11) + x(11,12) + x(11,13) + x(11,14) + x(11,15) + 
x(11,16) + x(11,17) + x(11,18) + x(11,19) + x(11,20) + x(11,21) + x(11,22) + 
x(11,23) + x(11,24) + x(11,25) + x(11,26) + x(11,27) + x(11,28) + x(11,29) + 
x(11,30) + longer_name_of_a_column(11) <= 21
_R51: x(10,1) + x(10,2) + x(10,3) + x(10,4) + x(10,5) + x(10,6) + x(10,7) + 
x(10,8) + x(10,9) + x(10,10) + x(10,11) + x(10,12) + x(10,13) + x(10,14) + x(10,15) + 
x(10,16) + x(10,17) + x(10,18) + x(10,19) + x(10,20) + x(10,21) + x(10,22) + 
x(10,23) + x(10,24) + x(10,25) + x(10,26) + x(10,27) + x(10,28) + x(10,29) + 
x(10,30) + longer_name_of_a_column(10) <= 20
_R52: x(9,1) + x(9,2) + x(9,3) + x(9,4) + x(9,5) + x(9,6) + x(9,7) + x(9,8) + 
x(9,9) + x(9,10) + x(9,11) + x(9,12) + x(9,13) + x(9,14) + x(9,15) + x(9,16) + 
x(9,17) + x(9,18) + x(9,19) + x(9,20) + x(9,21) + x(9,22) + x(9,23) + x(9,24) + 
x(9,25) + x(9,26) + x(9,27) + x(9,28) + x(9,29) + x(9,30) + longer_name_of_a_column(9) <= 19
_R53: x(8,1) + x(8,2) + x(8,3) + x(8,4) + x(8,5) + x(8,6) + x(8,7) + x(8,8) + 
x(8,9) + x(8,10) + x(8,11) + x(8,12) + x(8,13) + x(8,14) + x(8,15) + x(8,16) + 
x(8,17) + x(8,18) + x(8,19) + x(8,20) + x(8,21) + x(8,22) + x(8,23) + x(8,24) + 
x(8,25) + x(8,26) + x(8,27) + x(8,28) + x(8,29) + x(8,30) + longer_name_of_a_column(8) <= 18
_R54: x(7,1) + x(7,2) + x(7,3) + x(7,4) + x(7,5) + x(7,6) + x(7,7) + x(7,8) + 
x(7,9) + x(7,10) + x(7,11) + x(7,12) + x(7,13) + x(7,14) + x(7,15) + x(7,16) + 
x(7,17) + x(7,18) + x(7,19) + x(7,20) + x(7,21) + x(7,22) + x(7,23) + x(7,24) + 
x(7,25) + x(7,26) + x(7,27) + x(7,28) + x(7,29) + x(7,30) + longer_name_of_a_column(7) <= 17
_R55: x(6,1) + x(6,2) + x(6,3) + x(6,4) + x(6,5) + x(6,6) + x(6,7) + x(6,8) + 
x(6,9) + x(6,10) + x(6,11) + x(6,12) + x(6,13) + x(6,14) + x(6,15) + x(6,16) + 
x(6,17) + x(6,18) + x(6,19) + x(6,20) + x(6,21) + x(6,22) + x(6,23) + x(6,24) + 
x(6,25) + x(6,26) + x(6,27) + x(6,28) + x(6,29) + x(6,30) + longer_name_of_a_column(6) <= 16
_R56: x(5,1) + x(5,2) + x(5,3) + x(5,4) + x(5,5) + x(5,6) + x(5,7) + x(5,8) + 
x(5,9) + x(5,10) + x(5,11) + x(5,12) + x(5,13) + x(5,14) + x(5,15) + x(5,16) + 
x(5,17) + x(5,18) + x(5,19) + x(5,20) + x(5,21) + x(5,22) + x(5,23) + x(5,24) + 
x(5,25) + x(5,26) + x(5,27) + x(5,28) + x(5,29) + x(5,30) + longer_name_of_a_column(5) <= 15
_R57: x(4,1) + x(4,2) + x(4,3) + x(4,4) + x(4,5) + x(4,6) + x(4,7) + x(4,8) + 
x(4,9) + x(4,10) + x(4,11) + x(4,12) + x(4,13) + x(4,14) + x(4,15) + x(4,16) + 
x(4,17) + x(4,18) + x(4,19) + x(4,20) + x(4,21) + x(4,22) + x(4,23) + x(4,24) + 
x(4,25) + x(4,26) + x(4,27) + x(4,28) + x(4,29) + x(4,30) + longer_name_of_a_column(4) <= 14
_R58: x(3,1) + x(3,2) + x(3,3) + x(3,4) + x(3,5) + x(3,6) + x(3,7) + x(3,8) + 
x(3,9) + x(3,10) + x(3,11) + x(3,12) + x(3,13) + x(3,14) + x(3,15) + x(3,16) + 
x(3,17) + x(3,18) + x(3,19) + x(3,20) + x(3,21) + x(3,22) + x(3,23) + x(3,24) + 
x(3,25) + x(3,26) + x(3,27) + x(3,28) + x(3,29) + x(3,30) + longer_name_of_a_column(3) <= 13
_R59: x(2,1) + x(2,2) + x(2,3) + x(2,4) + x(2,5) + x(2,6) + x(2,7) + x(2,8) + 
x(2,9) + x(2,10) + x(2,11) + x(2,12) + x(2,13) + x(2,14) + x(2,15) + x(2,16) + 
x(2,17) + x(2,18) + x(2,19) + x(2,20) + x(2,21) + x(2,22) + x(2,23) + x(2,24) + 
x(2,25) + x(2,26) + x(2,27) + x(2,28) + x(2,29) + x(2,30) + longer_name_of_a_column(2) <= 12
_R60: x(1,1) + x(1,2) + x(1,3) + x(1,4) + x(1,5) + x(1,6) + x(1,7) + x(1,8) + 
x(1,9) + x(1,10) + x(1,11) + x(1,12) + x(1,13) + x(1,14) + x(1,15) + x(1,16) + 
x(1,17) + x(1,18) + x(1,19) + x(1,20) + x(1,21) + x(1,22) + x(1,23) + x(1,24) + 
x(1,25) + x(1,26) + x(1,27) + x(1,28) + x(1,29) + x(1,30) + longer_name_of_a_column(1) <= 11

Bounds

End
