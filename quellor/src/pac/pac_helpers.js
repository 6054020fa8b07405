// The classic PAC helper functions, evaluated in every new PAC engine before the PAC script.
// ES5 only (no let, arrow functions or template strings). The time of day is read from the global
// Date at each call, so that a test may replace Date.
(function (global) {
  'use strict';

  var WEEKDAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
  var MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

  function text(value) {
    return typeof value === 'string' ? value : String(value);
  }

  // The 32-bit value of a strict dotted quad (1 to 3 decimal digits per part, at most 255), or
  // null.
  function parseDottedQuad(value) {
    var parts = value.split('.');
    if (parts.length !== 4) {
      return null;
    }
    var result = 0;
    for (var i = 0; i < 4; i++) {
      if (!/^[0-9]{1,3}$/.test(parts[i])) {
        return null;
      }
      var part = parseInt(parts[i], 10);
      if (part > 255) {
        return null;
      }
      result = result * 256 + part;
    }
    return result;
  }

  function nameIndex(names, value) {
    var upper = text(value).toUpperCase();
    for (var i = 0; i < names.length; i++) {
      if (names[i] === upper) {
        return i;
      }
    }
    return -1;
  }

  function inWrappedRange(value, lo, hi) {
    return lo <= hi ? lo <= value && value <= hi : value >= lo || value <= hi;
  }

  // The arguments as an array without a trailing "GMT" marker, and whether it was there.
  function splitGmt(args) {
    var list = Array.prototype.slice.call(args);
    var gmt = list.length > 0 && list[list.length - 1] === 'GMT';
    if (gmt) {
      list.pop();
    }
    return { list: list, gmt: gmt };
  }

  // The current time, read once per call from whatever Date is at that moment.
  function now(gmt) {
    var date = new Date();
    if (gmt) {
      return {
        year: date.getUTCFullYear(), month: date.getUTCMonth(), day: date.getUTCDate(),
        weekday: date.getUTCDay(), hours: date.getUTCHours(), minutes: date.getUTCMinutes(),
        seconds: date.getUTCSeconds()
      };
    }
    return {
      year: date.getFullYear(), month: date.getMonth(), day: date.getDate(),
      weekday: date.getDay(), hours: date.getHours(), minutes: date.getMinutes(),
      seconds: date.getSeconds()
    };
  }

  function isInteger(value) {
    return typeof value === 'number' && isFinite(value) && Math.floor(value) === value;
  }

  function isPlainHostName(host) {
    return text(host).indexOf('.') === -1;
  }

  function dnsDomainIs(host, domain) {
    var h = text(host);
    var d = text(domain);
    return d.length <= h.length && h.substring(h.length - d.length) === d;
  }

  function localHostOrDomainIs(host, hostdom) {
    var h = text(host);
    var full = text(hostdom);
    if (h === full) {
      return true;
    }
    if (h.indexOf('.') !== -1) {
      return false;
    }
    var dot = full.indexOf('.');
    return h === (dot === -1 ? full : full.substring(0, dot));
  }

  function isResolvable(host) {
    return global.dnsResolve(text(host)) !== null;
  }

  function isInNet(host, pattern, mask) {
    var p = parseDottedQuad(text(pattern));
    var m = parseDottedQuad(text(mask));
    if (p === null || m === null) {
      return false;
    }
    var h = parseDottedQuad(text(host));
    if (h === null) {
      var resolved = global.dnsResolve(text(host));
      if (resolved === null) {
        return false;
      }
      h = parseDottedQuad(text(resolved));
      if (h === null) {
        return false;
      }
    }
    return ((h & m) >>> 0) === ((p & m) >>> 0);
  }

  function dnsDomainLevels(host) {
    return text(host).split('.').length - 1;
  }

  // A shell pattern stands for an anchored regular expression: "*" is ".*", "?" is "." (neither
  // matches a line terminator), a bracket expression is a character class, every other character
  // is literal. With at most one "*" the expression itself runs: its backtracking is bounded by
  // one attempt at the rest of the pattern for each place where the star may end. With more
  // stars a backtracking matcher takes exponential time on a text that almost matches, so the
  // expression is never run. A text without line terminators (every host and URL), where "*"
  // matches anything, is then matched piece by piece: the pieces between the stars, the first
  // one at the start, the last one at the end and each one between at its leftmost place. Any
  // other text takes one pass that tracks every pattern position reached. Either way the cost is
  // at most the text's length times the pattern's length, and the answer the expression's.
  var STAR = {};
  var ANY = {};
  var LINE_TERMINATOR = /[\n\r\u2028\u2029]/;

  // A pattern as a list of steps: STAR ("**" is one), ANY, a literal character, or a RegExp of
  // one character class; null when a bracket expression is no valid class.
  function patternSteps(pattern) {
    var steps = [];
    var i = 0;
    while (i < pattern.length) {
      var c = pattern.charAt(i);
      if (c === '*') {
        if (steps[steps.length - 1] !== STAR) {
          steps.push(STAR);
        }
        i++;
      } else if (c === '?') {
        steps.push(ANY);
        i++;
      } else if (c === '[') {
        var j = i + 1;
        var negate = false;
        if (j < pattern.length && (pattern.charAt(j) === '!' || pattern.charAt(j) === '^')) {
          negate = true;
          j++;
        }
        var members = '';
        if (j < pattern.length && pattern.charAt(j) === ']') {
          members += '\\]';
          j++;
        }
        var close = pattern.indexOf(']', j);
        if (close === -1) {
          steps.push('[');
          i++;
        } else {
          for (var k = j; k < close; k++) {
            var m = pattern.charAt(k);
            members += m === '\\' ? '\\\\' : m;
          }
          try {
            steps.push(new RegExp('[' + (negate ? '^' : '') + members + ']'));
          } catch (e) {
            return null;
          }
          i = close + 1;
        }
      } else {
        steps.push(c);
        i++;
      }
    }
    return steps;
  }

  function expression(steps) {
    var source = '^';
    for (var i = 0; i < steps.length; i++) {
      var step = steps[i];
      if (step === STAR) {
        source += '.*';
      } else if (step === ANY) {
        source += '.';
      } else if (typeof step === 'string') {
        source += '.+^${}()|[\\]'.indexOf(step) !== -1 ? '\\' + step : step;
      } else {
        source += step.source;
      }
    }
    return new RegExp(source + '$');
  }

  // The steps between the stars, each with its text when all of them are literal characters.
  function pieces(steps) {
    var list = [];
    var piece = { steps: [], literal: '' };
    for (var i = 0; i <= steps.length; i++) {
      if (i === steps.length || steps[i] === STAR) {
        list.push(piece);
        piece = { steps: [], literal: '' };
      } else {
        piece.steps.push(steps[i]);
        piece.literal = typeof steps[i] === 'string' && piece.literal !== null ?
            piece.literal + steps[i] : null;
      }
    }
    return list;
  }

  // Whether the piece matches the text at index `at`, which leaves room for all of it; the text
  // holds no line terminator.
  function pieceAt(piece, value, at) {
    if (piece.literal !== null) {
      return value.substr(at, piece.literal.length) === piece.literal;
    }
    for (var i = 0; i < piece.steps.length; i++) {
      var step = piece.steps[i];
      var c = value.charAt(at + i);
      if (step !== ANY && (typeof step === 'string' ? step !== c : !step.test(c))) {
        return false;
      }
    }
    return true;
  }

  // The leftmost index from `from` on where the piece matches and ends by `to`, or -1.
  function findPiece(piece, value, from, to) {
    var length = piece.steps.length;
    if (piece.literal !== null) {
      var at = value.indexOf(piece.literal, from);
      return at !== -1 && at + length <= to ? at : -1;
    }
    for (var i = from; i + length <= to; i++) {
      if (pieceAt(piece, value, i)) {
        return i;
      }
    }
    return -1;
  }

  // For a text without line terminators and at least two pieces.
  function matchPieces(list, value) {
    var first = list[0];
    var last = list[list.length - 1];
    var end = value.length - last.steps.length;
    if (end < first.steps.length || !pieceAt(first, value, 0) || !pieceAt(last, value, end)) {
      return false;
    }
    var at = first.steps.length;
    for (var i = 1; i < list.length - 1; i++) {
      var found = findPiece(list[i], value, at, end);
      if (found === -1) {
        return false;
      }
      at = found + list[i].steps.length;
    }
    return true;
  }

  // Adds position i of the steps to the positions reached in this round, and the one after it
  // when i is a STAR, which may match nothing.
  function reach(positions, round, reached, steps, i) {
    if (reached[i] !== round) {
      reached[i] = round;
      positions.push(i);
      if (steps[i] === STAR) {
        reach(positions, round, reached, steps, i + 1);
      }
    }
  }

  // For any text: one pass that keeps every position of the steps that the text read so far can
  // have reached.
  function matchSteps(steps, value) {
    // reached[i]: the last round (number of characters read) in which position i was reached.
    var reached = [];
    var positions = [];
    reach(positions, 0, reached, steps, 0);
    for (var k = 0; k < value.length && positions.length > 0; k++) {
      var c = value.charAt(k);
      var lineEnd = LINE_TERMINATOR.test(c);
      var next = [];
      for (var n = 0; n < positions.length; n++) {
        var i = positions[n];
        var step = steps[i];
        if (step === STAR) {
          if (!lineEnd) {
            reach(next, k + 1, reached, steps, i);
          }
        } else if (i < steps.length &&
                   (step === ANY ? !lineEnd
                                 : typeof step === 'string' ? step === c : step.test(c))) {
          reach(next, k + 1, reached, steps, i + 1);
        }
      }
      positions = next;
    }
    return reached[steps.length] === value.length;
  }

  // How a pattern is matched: { expression } with at most one star, else { steps, pieces };
  // null for a pattern with an invalid bracket expression.
  function compile(pattern) {
    var steps = patternSteps(pattern);
    if (steps === null) {
      return null;
    }
    var stars = 0;
    for (var i = 0; i < steps.length; i++) {
      if (steps[i] === STAR) {
        stars++;
      }
    }
    if (stars > 1) {
      return { expression: null, steps: steps, pieces: pieces(steps) };
    }
    try {
      return { expression: expression(steps) };
    } catch (e) {
      return null;
    }
  }

  // Compiled patterns by pattern text. Emptied when full, so that a script cycling through
  // patterns keeps it small.
  var patternCache = Object.create(null);
  var patternCacheSize = 0;
  var PATTERN_CACHE_LIMIT = 64;

  function shExpMatch(str, shexp) {
    var pattern = text(shexp);
    var entry = patternCache[pattern];
    if (entry === undefined) {
      entry = compile(pattern);
      if (patternCacheSize >= PATTERN_CACHE_LIMIT) {
        patternCache = Object.create(null);
        patternCacheSize = 0;
      }
      patternCache[pattern] = entry;
      patternCacheSize++;
    }
    if (entry === null) {
      return false;
    }
    var value = text(str);
    if (entry.expression !== null) {
      return entry.expression.test(value);
    }
    return LINE_TERMINATOR.test(value) ? matchSteps(entry.steps, value)
                                       : matchPieces(entry.pieces, value);
  }

  function weekdayRange() {
    var args = splitGmt(arguments);
    if (args.list.length < 1 || args.list.length > 2) {
      return false;
    }
    var first = nameIndex(WEEKDAYS, args.list[0]);
    var last = args.list.length === 2 ? nameIndex(WEEKDAYS, args.list[1]) : first;
    if (first === -1 || last === -1) {
      return false;
    }
    var today = now(args.gmt).weekday;
    return args.list.length === 1 ? today === first : inWrappedRange(today, first, last);
  }

  // 'd', 'm' or 'y' with its value, or null for a value that is none of them.
  function classifyDateValue(value) {
    var number;
    if (typeof value === 'string') {
      var month = nameIndex(MONTHS, value);
      if (month !== -1) {
        return { kind: 'm', value: month };
      }
      if (!/^[0-9]+$/.test(value)) {
        return null;
      }
      number = parseInt(value, 10);
    } else if (typeof value === 'number') {
      number = value;
    } else {
      return null;
    }
    if (!isInteger(number)) {
      return null;
    }
    if (number >= 1 && number <= 31) {
      return { kind: 'd', value: number };
    }
    if (number >= 1000 && number <= 9999) {
      return { kind: 'y', value: number };
    }
    return null;
  }

  function dateRange() {
    var args = splitGmt(arguments);
    var kinds = '';
    var v = [];
    for (var i = 0; i < args.list.length; i++) {
      var item = classifyDateValue(args.list[i]);
      if (item === null) {
        return false;
      }
      kinds += item.kind;
      v.push(item.value);
    }
    var t = now(args.gmt);
    switch (kinds) {
      case 'd':
        return t.day === v[0];
      case 'm':
        return t.month === v[0];
      case 'y':
        return t.year === v[0];
      case 'dd':
        return inWrappedRange(t.day, v[0], v[1]);
      case 'mm':
        return inWrappedRange(t.month, v[0], v[1]);
      case 'yy':
        return v[0] <= t.year && t.year <= v[1];
      case 'dmdm':
        return inWrappedRange(t.month * 32 + t.day, v[1] * 32 + v[0], v[3] * 32 + v[2]);
      case 'mymy': {
        var cur = t.year * 12 + t.month;
        return v[1] * 12 + v[0] <= cur && cur <= v[3] * 12 + v[2];
      }
      case 'dmydmy': {
        var when = (t.year * 12 + t.month) * 32 + t.day;
        return (v[2] * 12 + v[1]) * 32 + v[0] <= when && when <= (v[5] * 12 + v[4]) * 32 + v[3];
      }
      default:
        return false;
    }
  }

  function timeRange() {
    var args = splitGmt(arguments);
    var v = [];
    for (var i = 0; i < args.list.length; i++) {
      var value = args.list[i];
      var number = typeof value === 'number' ? value : Number(value);
      if (!isInteger(number) || number < 0) {
        return false;
      }
      v.push(number);
    }
    // A bound is hours, minutes and seconds.
    var bounds;
    switch (v.length) {
      case 1:
        if (v[0] > 24) {
          return false;
        }
        return now(args.gmt).hours === v[0];
      case 2:
        bounds = [v[0], 0, 0, v[1], 0, 0];
        break;
      case 4:
        bounds = [v[0], v[1], 0, v[2], v[3], 0];
        break;
      case 6:
        bounds = v;
        break;
      default:
        return false;
    }
    for (var b = 0; b < 6; b += 3) {
      if (bounds[b] > 24 || bounds[b + 1] > 59 || bounds[b + 2] > 59) {
        return false;
      }
    }
    var lo = bounds[0] * 3600 + bounds[1] * 60 + bounds[2];
    var hi = bounds[3] * 3600 + bounds[4] * 60 + bounds[5];
    var t = now(args.gmt);
    var cur = t.hours * 3600 + t.minutes * 60 + t.seconds;
    if (lo === hi) {
      return cur === lo;
    }
    return lo < hi ? lo <= cur && cur < hi : cur >= lo || cur < hi;
  }

  global.isPlainHostName = isPlainHostName;
  global.dnsDomainIs = dnsDomainIs;
  global.localHostOrDomainIs = localHostOrDomainIs;
  global.isResolvable = isResolvable;
  global.isInNet = isInNet;
  global.dnsDomainLevels = dnsDomainLevels;
  global.shExpMatch = shExpMatch;
  global.weekdayRange = weekdayRange;
  global.dateRange = dateRange;
  global.timeRange = timeRange;
  global.console = { log: global.alert };
})(this);
