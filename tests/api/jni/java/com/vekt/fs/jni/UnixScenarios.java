package com.vekt.fs.jni;

import com.vekt.security.UnixUserGroupHelper;
import java.util.concurrent.Callable;

// What the user and group natives answer, one line per question, for the test to hold against
// the system's own tools. Lines for the test start with "> ".
final class UnixScenarios {
  private UnixScenarios() {}

  private static String ask(Callable<Object> question) {
    try {
      Object answer = question.call();
      if (answer instanceof int[] ids) {
        StringBuilder text = new StringBuilder();
        for (int id : ids) text.append(text.length() == 0 ? "" : " ").append(id);
        return text.toString();
      }
      if (answer instanceof String[] names) return String.join(",", names);
      return String.valueOf(answer);
    } catch (SecurityException e) {
      return "threw " + e.getMessage();
    } catch (Exception e) {
      return "unexpected " + e;
    }
  }

  // Arguments: "users" then user names, "groups" then group names, "uids", "gids" then ids.
  static void run(String[] args) {
    UnixUserGroupHelper helper = new UnixUserGroupHelper();
    String kind = "";
    for (int i = 1; i < args.length; ++i) {
      String arg = args[i];
      if (arg.equals("users") || arg.equals("groups") || arg.equals("uids")
          || arg.equals("gids")) {
        kind = arg;
        continue;
      }
      String name = arg.equals("-") ? null : arg;
      String line = switch (kind) {
        case "users" -> "user " + arg + " id=" + ask(() -> helper.getUserId(name)) + " groups="
            + ask(() -> helper.getGroups(name));
        case "groups" -> "group " + arg + " id=" + ask(() -> helper.getGroupId(name))
            + " members=" + ask(() -> helper.getGroupInfo(name));
        case "uids" -> "uid " + arg + " " + ask(() -> helper.getUsername(Integer.parseInt(arg)));
        default -> "gid " + arg + " " + ask(() -> helper.getGroupname(Integer.parseInt(arg)));
      };
      System.out.println("> " + line);
    }
    System.out.println("> login " + ask(helper::getLoggedinUsername));
    System.out.println("> setuid " + ask(() -> {
      helper.setUID("nobody-here");
      return "set";
    }));
  }
}
