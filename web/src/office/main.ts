import { showPage } from "../page";

showPage("office");
